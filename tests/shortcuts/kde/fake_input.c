// Presses keys and moves or clicks the pointer through KWin's fake-input protocol.
//   fake_input key CODE...    presses the evdev key codes in order, releases them in reverse
//   fake_input move X Y       moves the pointer to X,Y (on the whole desktop)
//   fake_input click X Y      moves the pointer to X,Y and clicks the left button
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake;

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    (void)data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener listener = {on_global, on_global_remove};

int main(int argc, char** argv) {
    const int pointer = argc > 1 && (!strcmp(argv[1], "move") || !strcmp(argv[1], "click"));
    if (argc < 3 || (strcmp(argv[1], "key") && !pointer) || (pointer && argc != 4)) {
        fprintf(stderr, "usage: %s key CODE... | move X Y | click X Y\n", argv[0]);
        return 2;
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "fake_input: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, NULL);
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "fake_input: the compositor offers no fake input\n");
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "tests", "input for tests");
    if (!strcmp(argv[1], "key")) {
        for (int i = 2; i < argc; ++i) org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)atoi(argv[i]), 1);
        wl_display_roundtrip(display);
        for (int i = argc - 1; i >= 2; --i) org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)atoi(argv[i]), 0);
    } else {
        org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(atoi(argv[2])),
                                                        wl_fixed_from_int(atoi(argv[3])));
    }
    if (!strcmp(argv[1], "click")) {
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(fake, BTN_LEFT, 1);
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(fake, BTN_LEFT, 0);
    }
    wl_display_roundtrip(display);
    org_kde_kwin_fake_input_destroy(fake);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
