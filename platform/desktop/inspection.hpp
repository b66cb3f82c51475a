#pragma once
// The engine serves its inspector, and with it every command of the page, to whoever reaches the
// loopback port that WEBKIT_INSPECTOR_SERVER or WEBKIT_INSPECTOR_HTTP_SERVER names, and loads the
// module that WEBKIT_INJECTED_BUNDLE_PATH names into the web process. Removes the inspector's
// variables unless the window is driven by automation, and the module's always. Call at the start
// of main, before any thread or web process exists.

namespace tsn::desktop {

void close_inspection(bool automation);

}  // namespace tsn::desktop
