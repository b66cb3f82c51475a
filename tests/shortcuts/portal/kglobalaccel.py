#!/usr/bin/env python3
"""KDE's shortcut daemon (org.kde.kglobalaccel) as it misbehaves, for tests.

  kglobalaccel.py HOW TOKEN
    silent     takes every call and never answers
    malformed  answers every call with a body of the wrong type
    many       lists 3000 components named for TOKEN and answers each one's shortcuts 5 ms late
"""
import sys
from gi.repository import Gio, GLib

HOW, TOKEN = sys.argv[1], sys.argv[2]

XML = """
<node>
 <interface name="org.kde.KGlobalAccel">
  <method name="allComponents"><arg type="ao" direction="out"/></method>
  <method name="unRegister"><arg type="as" direction="in"/><arg type="b" direction="out"/></method>
 </interface>
 <interface name="org.kde.kglobalaccel.Component">
  <method name="allShortcutInfos"><arg type="a(ssssssaiai)" direction="out"/></method>
 </interface>
</node>"""
info = Gio.DBusNodeInfo.new_for_xml(XML)
components = ["/component/c%d_%s" % (i, TOKEN) for i in range(3000)]
held = []  # calls never answered


def on_call(conn, sender, path, iface, method, params, invocation):
    if HOW == "silent":
        held.append(invocation)
    elif HOW == "malformed":
        invocation.return_value(GLib.Variant("(s)", ("",)))
    elif method == "allComponents":
        invocation.return_value(GLib.Variant("(ao)", (components,)))
    elif method == "allShortcutInfos":
        name = path.rsplit("/", 1)[1]
        row = ("s1", "Play", name, name, "", "", [0x4b], [0x4b])

        def later():
            invocation.return_value(GLib.Variant("(a(ssssssaiai))", ([row],)))
            return False
        GLib.timeout_add(5, later)
    else:
        invocation.return_value(GLib.Variant("(b)", (True,)))


def on_bus(conn, name):
    conn.register_object("/kglobalaccel", info.interfaces[0], on_call, None, None)
    if HOW == "many":
        for path in components:
            conn.register_object(path, info.interfaces[1], on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.kglobalaccel", Gio.BusNameOwnerFlags.NONE, on_bus, None,
                 lambda conn, name: sys.exit(1))
GLib.MainLoop().run()
