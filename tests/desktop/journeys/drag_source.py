#!/usr/bin/python3
# Another program's window that files can be dragged from, as from a file manager: a GTK 3 window
# offering the files as text/uri-list. Prints "ready" once shown and "ended ACTION" after a drag.
#   drag_source.py FILE...
import sys

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

uris = [Gio.File.new_for_path(p).get_uri() for p in sys.argv[1:]]
window = Gtk.Window(title='drag source')
window.set_default_size(160, 120)
box = Gtk.EventBox()
box.add(Gtk.Label(label='\n'.join(p.rsplit('/', 1)[-1] for p in sys.argv[1:])))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new('text/uri-list', 0, 0)], Gdk.DragAction.COPY)
box.connect('drag-data-get', lambda _w, _c, data, _i, _t: data.set_uris(uris))
box.connect('drag-end', lambda _w, context: print('ended', context.get_selected_action(), flush=True))
window.add(box)
window.connect('destroy', Gtk.main_quit)
window.connect('map-event', lambda *_: print('ready', flush=True))
window.show_all()
Gtk.main()
