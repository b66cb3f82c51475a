#pragma once
// The window host: the native window with the web view (GtkHost) or an in-process stand-in
// (HeadlessHost). The application builds its Bridge over a host and hands both to `run`.

#include "platform/desktop/bridge.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::desktop {

struct MenuItem {
    enum class Kind { Item, Separator, Undo, Redo, Cut, Copy, Paste, SelectAll };
    Kind kind = Kind::Item;
    std::string id;    // reported to the menu handler
    std::string text;  // label of an Item
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};
using Menu = std::vector<Submenu>;

// Everything the menu offers in the usual edit submenu.
std::vector<MenuItem> standard_edit_items();

class Host : public WindowServices {
public:
    struct Hooks {
        // Runs once on the main loop when the window exists and before the page shows;
        // a text ends the run with that failure.
        std::function<std::optional<std::string>()> setup;
        std::function<void(std::string_view item)> menu_event;
    };

    // Opens the window, runs the setup hook, serves the page and runs the event loop until the
    // window is destroyed or `quit` is called. Nothing on a normal end, else the failure.
    virtual std::optional<std::string> run(Bridge& bridge, const Hooks& hooks) = 0;
    // Runs `task` on the main loop (from any thread).
    virtual void post(std::function<void()> task) = 0;
    virtual void quit() = 0;
    virtual void set_menu(const Menu& menu) = 0;
};

}  // namespace tsn::desktop
