#!/usr/bin/env python3
"""A desktop's global-shortcuts back end for tests: org.freedesktop.impl.portal.GlobalShortcuts
(version 1) as the portal front end calls it, with a control interface the test drives.

Control (org.tessarindo.test.ShortcutsBackend at /org/tessarindo/test):
  Activate(s id)            -> emits Activated then Deactivated for the newest session
  Refuse(s id)              -> later binds of that id are left out of the answer (refused)
  Assign(s id, s trigger)   -> later binds give that trigger instead of the preferred one
  Change(s id, s trigger)   -> emits ShortcutsChanged with the new trigger for the newest session
  Cancel(b on)              -> later binds answer "cancelled" (response 1)
  Bound() -> a(ssss)        -> session, id, description, trigger of every bound shortcut
  Calls() -> as             -> method names called so far
"""
import sys
from gi.repository import Gio, GLib

BUS_NAME = sys.argv[1] if len(sys.argv) > 1 else "org.freedesktop.impl.portal.desktop.tsntest"

IMPL_XML = """
<node>
 <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
  <method name="CreateSession">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="BindShortcuts">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="a(sa{sv})" name="shortcuts" direction="in"/><arg type="s" name="parent_window" direction="in"/>
   <arg type="a{sv}" name="options" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="ListShortcuts">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <signal name="Activated">
   <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
   <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="Deactivated">
   <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
   <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="ShortcutsChanged">
   <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
  </signal>
  <property name="version" type="u" access="read"/>
 </interface>
</node>"""

SESSION_XML = """
<node>
 <interface name="org.freedesktop.impl.portal.Session">
  <method name="Close"/>
  <signal name="Closed"/>
  <property name="version" type="u" access="read"/>
 </interface>
</node>"""

CONTROL_XML = """
<node>
 <interface name="org.tessarindo.test.ShortcutsBackend">
  <method name="Activate"><arg type="s" name="id" direction="in"/></method>
  <method name="Refuse"><arg type="s" name="id" direction="in"/></method>
  <method name="Assign"><arg type="s" name="id" direction="in"/><arg type="s" name="trigger" direction="in"/></method>
  <method name="Change"><arg type="s" name="id" direction="in"/><arg type="s" name="trigger" direction="in"/></method>
  <method name="Cancel"><arg type="b" name="on" direction="in"/></method>
  <method name="Bound"><arg type="a(ssss)" name="bound" direction="out"/></method>
  <method name="Calls"><arg type="as" name="calls" direction="out"/></method>
 </interface>
</node>"""

impl_info = Gio.DBusNodeInfo.new_for_xml(IMPL_XML).interfaces[0]
session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
control_info = Gio.DBusNodeInfo.new_for_xml(CONTROL_XML).interfaces[0]

sessions = {}  # session handle -> {id: (description, trigger)}, in creation order
session_objects = {}
refused, assigned, calls = set(), {}, []
cancel = False
connection = None


def newest():
    return next(reversed(sessions)) if sessions else None


def shortcut_list(bound):
    return [(i, {"description": GLib.Variant("s", d), "trigger_description": GLib.Variant("s", t)})
            for i, (d, t) in bound.items()]


def emit(name, signature, args):
    connection.emit_signal(None, "/org/freedesktop/portal/desktop", impl_info.name, name,
                           GLib.Variant(signature, args))


def on_session_call(conn, sender, path, iface, method, params, invocation):
    calls.append("Session.Close")
    sessions.pop(path, None)
    reg = session_objects.pop(path, None)
    if reg is not None:
        conn.unregister_object(reg)
    invocation.return_value(None)


def on_impl_call(conn, sender, path, iface, method, params, invocation):
    global cancel
    calls.append(method)
    if method == "CreateSession":
        handle, session, app_id, options = params.unpack()
        sessions[session] = {}
        session_objects[session] = conn.register_object(session, session_info, on_session_call, None, None)
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {"session_handle": GLib.Variant("s", session)})))
    elif method == "BindShortcuts":
        handle, session, shortcuts, parent, options = params.unpack()
        if cancel:
            invocation.return_value(GLib.Variant("(ua{sv})", (1, {})))
            return
        bound = sessions.setdefault(session, {})
        for sid, props in shortcuts:
            if sid in refused:
                continue
            trigger = assigned.get(sid, props.get("preferred_trigger", ""))
            bound[sid] = (props.get("description", ""), trigger)
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {
            "shortcuts": GLib.Variant("a(sa{sv})", shortcut_list(bound))})))
    elif method == "ListShortcuts":
        handle, session = params.unpack()
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {
            "shortcuts": GLib.Variant("a(sa{sv})", shortcut_list(sessions.get(session, {})))})))


def on_impl_property(conn, sender, path, iface, name):
    return GLib.Variant("u", 1)


def on_control_call(conn, sender, path, iface, method, params, invocation):
    global cancel
    args = params.unpack()
    session = newest()
    if method == "Activate":
        ts = GLib.get_monotonic_time() // 1000
        emit("Activated", "(osta{sv})", (session, args[0], ts, {}))
        emit("Deactivated", "(osta{sv})", (session, args[0], ts + 1, {}))
    elif method == "Refuse":
        refused.add(args[0])
    elif method == "Assign":
        assigned[args[0]] = args[1]
    elif method == "Change":
        bound = sessions.get(session, {})
        description = bound.get(args[0], ("", ""))[0]
        bound[args[0]] = (description, args[1])
        emit("ShortcutsChanged", "(oa(sa{sv}))", (session, shortcut_list(bound)))
    elif method == "Cancel":
        cancel = args[0]
    elif method == "Bound":
        rows = [(s, i, d, t) for s, b in sessions.items() for i, (d, t) in b.items()]
        invocation.return_value(GLib.Variant("(a(ssss))", (rows,)))
        return
    elif method == "Calls":
        invocation.return_value(GLib.Variant("(as)", (calls,)))
        return
    invocation.return_value(None)


def on_bus(conn, name):
    global connection
    connection = conn
    conn.register_object("/org/freedesktop/portal/desktop", impl_info, on_impl_call, on_impl_property, None)
    conn.register_object("/org/tessarindo/test", control_info, on_control_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


def on_lost(conn, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, BUS_NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
