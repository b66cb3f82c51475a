// Watches what the X server is asked to redraw in one window, for the window's CPU bench: prints
// the rectangles per second and the megapixels per second drawn over the span, then the rectangles
// that took the most area (where a page repaints more than what changed).
//
//   desktop_damage_watch WINDOW SECONDS [LOG]
//
// LOG, where given, gets every rectangle as it came: seconds into the span, x, y, width, height.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct {
    int x, y, w, h;
    long count;
} Shape;

enum { kMaxShapes = 4096, kShown = 4 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s WINDOW SECONDS [LOG]\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "damage_watch: no display\n");
        return 1;
    }
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        fprintf(stderr, "damage_watch: the X server has no damage extension\n");
        return 1;
    }
    const Window window = (Window)strtoul(argv[1], NULL, 0);
    const double seconds = atof(argv[2]);
    FILE* log = NULL;
    if (argc == 4 && !(log = fopen(argv[3], "w"))) {
        fprintf(stderr, "damage_watch: cannot write %s\n", argv[3]);
        return 1;
    }
    XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);
    // What was there before the span is reported at once as damage: not counted.
    while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
    }
    static Shape shapes[kMaxShapes];
    int shape_count = 0;
    long rects = 0;
    double area = 0;
    const double start = now();
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    while (now() - start < seconds) {
        if (!XPending(display)) poll(&fd, 1, 20);
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type != event_base + XDamageNotify) continue;
            const XRectangle r = ((XDamageNotifyEvent*)&e)->area;
            rects++;
            if (log) fprintf(log, "%.4f %d %d %d %d\n", now() - start, r.x, r.y, r.width, r.height);
            area += (double)r.width * r.height;
            int i = 0;
            while (i < shape_count && !(shapes[i].x == r.x && shapes[i].y == r.y && shapes[i].w == r.width && shapes[i].h == r.height)) i++;
            if (i < shape_count) {
                shapes[i].count++;
            } else if (shape_count < kMaxShapes) {
                shapes[shape_count++] = (Shape){r.x, r.y, r.width, r.height, 1};
            }
        }
    }
    const double span = now() - start;
    printf("%.1f rects/s %.2f Mpx/s", rects / span, area / span / 1e6);
    for (int k = 0; k < kShown; k++) {
        int best = -1;
        double best_area = 0;
        for (int i = 0; i < shape_count; i++) {
            const double a = (double)shapes[i].w * shapes[i].h * shapes[i].count;
            if (a > best_area) best_area = a, best = i;
        }
        if (best < 0) break;
        printf(" | %dx%d+%d+%d %.1f/s", shapes[best].w, shapes[best].h, shapes[best].x, shapes[best].y, shapes[best].count / span);
        shapes[best].count = 0;
    }
    printf("\n");
    if (log) fclose(log);
    XCloseDisplay(display);
    return 0;
}
