#include "platform/desktop/inspection.hpp"

#include <cstdlib>
#include <initializer_list>

namespace tsn::desktop {

void close_inspection(bool automation) {
    if (!automation)
        for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) ::unsetenv(name);
    ::unsetenv("WEBKIT_INJECTED_BUNDLE_PATH");
}

}  // namespace tsn::desktop
