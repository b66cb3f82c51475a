#!/usr/bin/env python3
"""Another program's window: a GTK window on the Wayland display that prints "focused" and
"unfocused" as it gains and loses the keyboard focus, and every key it receives ("key NAME")."""
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

window = Gtk.Window(title="Another program")
window.set_default_size(400, 300)


def say(text):
    print(text, flush=True)


window.connect("notify::is-active", lambda w, _: say("focused" if w.is_active() else "unfocused"))
window.connect("key-press-event", lambda w, e: say("key " + (Gdk.keyval_name(e.keyval) or "?")) or False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
