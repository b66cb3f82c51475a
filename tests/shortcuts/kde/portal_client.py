#!/usr/bin/env python3
"""Another program holding a global shortcut through the desktop portal, as any portal client does.

  portal_client.py TOKEN ID TRIGGER DESCRIPTION

Opens a shortcut session under TOKEN offering ID with the preferred TRIGGER (freedesktop form,
"CTRL+ALT+l"), binds it, prints "bound TRIGGER" (the desktop's answer) and holds the session
until ended.
"""
import sys
from gi.repository import Gio, GLib

token, sid, trigger, description = sys.argv[1:5]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sender = bus.get_unique_name()[1:].replace(".", "_")
loop = GLib.MainLoop()
shortcuts = [(sid, {"description": GLib.Variant("s", description), "preferred_trigger": GLib.Variant("s", trigger)})]


def request(method, handle, args):
    """Calls a method that answers through a Request object; returns (response, results)."""
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, handle)
    answer = {}

    def on_response(conn, sender_name, obj, iface, signal, params):
        answer["value"] = params.unpack()
        loop.quit()

    sub = bus.signal_subscribe("org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path,
                               None, Gio.DBusSignalFlags.NONE, on_response)
    bus.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                  "org.freedesktop.portal.GlobalShortcuts", method, args, GLib.VariantType("(o)"),
                  Gio.DBusCallFlags.NONE, 30000, None)
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    bus.signal_unsubscribe(sub)
    if "value" not in answer:
        sys.exit("no answer to " + method)
    return answer["value"]


response, results = request("CreateSession", "c" + token, GLib.Variant("(a{sv})", ({
    "handle_token": GLib.Variant("s", "c" + token),
    "session_handle_token": GLib.Variant("s", token),
    "shortcuts": GLib.Variant("a(sa{sv})", shortcuts),
},)))
if response != 0:
    sys.exit("no session: %d" % response)
session = results["session_handle"]
response, results = request("BindShortcuts", "b" + token, GLib.Variant("(oa(sa{sv})sa{sv})", (
    session, shortcuts, "", {"handle_token": GLib.Variant("s", "b" + token)})))
given = dict(results.get("shortcuts", []))
print("bound", given.get(sid, {}).get("trigger_description", ""), flush=True)
GLib.MainLoop().run()
