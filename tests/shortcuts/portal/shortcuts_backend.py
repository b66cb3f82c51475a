#!/usr/bin/env python3
"""A desktop's global-shortcuts back end for tests: org.freedesktop.impl.portal.GlobalShortcuts
(version 1) as the portal front end calls it, with a control interface the test drives.

With --front it stands in for the portal front end itself (org.freedesktop.portal.GlobalShortcuts
on org.freedesktop.portal.Desktop, answers through Request objects), which can misbehave in ways
the real front end filters out.

Control (org.tessarindo.test.ShortcutsBackend at /org/tessarindo/test):
  Activate(s id)            -> emits Activated then Deactivated for the newest session
  Refuse(s id)              -> later binds of that id are left out of the answer (refused)
  Assign(s id, s trigger)   -> later binds give that trigger instead of the preferred one
  Change(s id, s trigger)   -> emits ShortcutsChanged with the new trigger for the newest session
  Cancel(b on)              -> later binds answer "cancelled" (response 1)
  TakeAtCreate(b on)        -> CreateSession binds the shortcuts of its options and answers them
  Bound() -> a(ssss)        -> session, id, description, trigger of every bound shortcut
  Calls() -> as             -> method names called so far, CreateSession with the ids it was offered
  --front only:
  Answer(s how)             -> later requests get a Response ("normal"), none ("silent") or one of
                               the wrong type ("malformed")
  Emit(s name, s body)      -> emits the GlobalShortcuts signal `name` with the GVariant text `body`
"""
import sys
from gi.repository import Gio, GLib

FRONT = "--front" in sys.argv
args = [a for a in sys.argv[1:] if a != "--front"]
BUS_NAME = args[0] if args else "org.freedesktop.impl.portal.desktop.tsntest"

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
 <interface name="%s">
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
  <method name="TakeAtCreate"><arg type="b" name="on" direction="in"/></method>
  <method name="Answer"><arg type="s" name="how" direction="in"/></method>
  <method name="Emit"><arg type="s" name="name" direction="in"/><arg type="s" name="body" direction="in"/></method>
 </interface>
</node>"""

FRONT_XML = """
<node>
 <interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession">
   <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
  </method>
  <method name="BindShortcuts">
   <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
   <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="o" name="handle" direction="out"/>
  </method>
  <method name="ListShortcuts">
   <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="o" name="handle" direction="out"/>
  </method>
  <property name="version" type="u" access="read"/>
 </interface>
</node>"""

impl_info = Gio.DBusNodeInfo.new_for_xml(IMPL_XML).interfaces[0]
front_info = Gio.DBusNodeInfo.new_for_xml(FRONT_XML).interfaces[0]
session_info = Gio.DBusNodeInfo.new_for_xml(
    SESSION_XML % ("org.freedesktop.portal.Session" if FRONT else "org.freedesktop.impl.portal.Session")).interfaces[0]
control_info = Gio.DBusNodeInfo.new_for_xml(CONTROL_XML).interfaces[0]

sessions = {}  # session handle -> {id: (description, trigger)}, in creation order
session_objects = {}
refused, assigned, calls = set(), {}, []
cancel = take_at_create = False
how = "normal"
connection = None
signal_iface = "org.freedesktop.portal.GlobalShortcuts" if FRONT else impl_info.name


def newest():
    return next(reversed(sessions)) if sessions else None


def shortcut_list(bound):
    return [(i, {"description": GLib.Variant("s", d), "trigger_description": GLib.Variant("s", t)})
            for i, (d, t) in bound.items()]


def emit(name, signature, args):
    body = args if signature is None else GLib.Variant(signature, args)
    connection.emit_signal(None, "/org/freedesktop/portal/desktop", signal_iface, name, body)


def on_session_call(conn, sender, path, iface, method, params, invocation):
    calls.append("Session.Close")
    sessions.pop(path, None)
    reg = session_objects.pop(path, None)
    if reg is not None:
        conn.unregister_object(reg)
    invocation.return_value(None)


def bind(session, shortcuts):
    bound = sessions.setdefault(session, {})
    for sid, props in shortcuts:
        if sid in refused:
            continue
        trigger = assigned.get(sid, props.get("preferred_trigger", ""))
        bound[sid] = (props.get("description", ""), trigger)
    return {"shortcuts": GLib.Variant("a(sa{sv})", shortcut_list(bound))}


def answer(conn, method, session, shortcuts=None):
    """The (response, results) of a method for `session`; CreateSession's `shortcuts` are those of
    its options."""
    if method == "CreateSession":
        calls.append("CreateSession(%s)" % ",".join(sorted(sid for sid, props in shortcuts or [])))
        sessions[session] = {}
        session_objects[session] = conn.register_object(session, session_info, on_session_call, None, None)
        results = bind(session, shortcuts or []) if take_at_create else {}
        results["session_handle"] = GLib.Variant("s", session)
        return 0, results
    calls.append(method)
    if method == "BindShortcuts":
        if cancel:
            return 1, {}
        if take_at_create:  # as KDE's back end: a bind only answers what the session holds
            return 0, {"shortcuts": GLib.Variant("a(sa{sv})", shortcut_list(sessions.get(session, {})))}
        return 0, bind(session, shortcuts)
    return 0, {"shortcuts": GLib.Variant("a(sa{sv})", shortcut_list(sessions.get(session, {})))}


def offered(method, params):
    if method == "BindShortcuts":
        return params[-3]
    return params[-1].get("shortcuts") if method == "CreateSession" else None


def on_impl_call(conn, sender, path, iface, method, params, invocation):
    p = params.unpack()
    result = answer(conn, method, p[1], offered(method, p))
    invocation.return_value(GLib.Variant("(ua{sv})", result))


def on_front_call(conn, sender, path, iface, method, params, invocation):
    p = params.unpack()
    options = p[-1]
    prefix = "/org/freedesktop/portal/desktop/%s/" + sender[1:].replace(".", "_") + "/"
    request = prefix % "request" + options.get("handle_token", "t")
    if method == "CreateSession":
        session = prefix % "session" + options.get("session_handle_token", "s")
    else:
        session = p[0]
    result = answer(conn, method, session, offered(method, p))
    invocation.return_value(GLib.Variant("(o)", (request,)))
    body = {"normal": GLib.Variant("(ua{sv})", result), "malformed": GLib.Variant("(s)", ("",))}.get(how)
    if body is not None:
        conn.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response", body)


def on_impl_property(conn, sender, path, iface, name):
    return GLib.Variant("u", 1)


def on_control_call(conn, sender, path, iface, method, params, invocation):
    global cancel, take_at_create, how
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
    elif method == "TakeAtCreate":
        take_at_create = args[0]
    elif method == "Answer":
        how = args[0]
    elif method == "Emit":
        emit(args[0], None, GLib.Variant.parse(None, args[1], None, None))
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
    if FRONT:
        conn.register_object("/org/freedesktop/portal/desktop", front_info, on_front_call, on_impl_property, None)
    else:
        conn.register_object("/org/freedesktop/portal/desktop", impl_info, on_impl_call, on_impl_property, None)
    conn.register_object("/org/tessarindo/test", control_info, on_control_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


def on_lost(conn, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, BUS_NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
