#include "platform/desktop/inspection.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <initializer_list>

namespace tsn::desktop {

void close_inspection(bool automation) {
    if (!automation)
        for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) ::unsetenv(name);
    ::unsetenv("WEBKIT_INJECTED_BUNDLE_PATH");
    // The inspector's server makes GIO's proxy resolver on the main thread once the window is up.
    // Made then, its network monitor (through libproxy 0.5) took the bus beside GTK's settings
    // worker taking it too, and both stopped for good in GLib's type locks (GLib 2.84): made here,
    // before any other thread, each is made alone.
    if (automation && (std::getenv("WEBKIT_INSPECTOR_SERVER") || std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"))) {
        g_network_monitor_get_default();
        g_proxy_resolver_get_default();
    }
}

}  // namespace tsn::desktop
