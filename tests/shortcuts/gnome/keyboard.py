#!/usr/bin/env python3
"""A keyboard for a headless GNOME: mutter's remote desktop interface, whose session adds a virtual
keyboard to the seat. Wayland clients see a keyboard only while one exists, so one session lives
as long as the desktop and presses keys on request.

  keyboard.py serve SOCKET         opens the session and answers on the Unix socket SOCKET
  keyboard.py press SOCKET CODE... presses the evdev key codes in order, releases them in reverse
"""
import os
import socket
import sys
import time

mode, path = sys.argv[1:3]
if mode == "press":
    codes = [str(int(c)) for c in sys.argv[3:]]
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall((" ".join(codes) + "\n").encode())
        answer = s.makefile().readline().strip()
    sys.exit(0 if answer == "ok" else answer or "no answer")

from gi.repository import Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
iface = "org.gnome.Mutter.RemoteDesktop.Session"


def call(path, interface, method, args=None, reply=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, args,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)


session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
               reply="(o)").unpack()[0]
call(session, iface, "Start")


def key(code, down):
    call(session, iface, "NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, down)))
    time.sleep(0.02)


if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen()
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    with conn:
        try:
            codes = [int(c) for c in conn.makefile().readline().split()]
            for code in codes:
                key(code, True)
            for code in reversed(codes):
                key(code, False)
            conn.sendall(b"ok\n")
        except (ValueError, GLib.Error) as e:
            conn.sendall(("error: %s\n" % e).encode())
