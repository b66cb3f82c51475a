#!/usr/bin/env python3
"""The packed app started with the engine's inspector variables in its environment.

Without the automation switch nothing listens on the ports they name, so no local process can
reach the page through them; with the switch (as the journeys start it) the inspector serves, which
shows the variables reach the engine in this setup. Exit 77: no X server or xdotool here.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import xserver

app = os.path.abspath(sys.argv[1])
if not shutil.which("Xvfb") or not shutil.which("xdotool"):
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def http_get(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data.decode(errors="replace")


class Timeout(Exception):
    pass


def wait_for(what, check, seconds=90):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise Timeout(f"timed out waiting for {what}")


def visible_window():
    # The app's own X server shows no other window; the window is a child process's.
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessarindo"],
                         capture_output=True, text=True, env=env).stdout
    return out.split()


scratch = tempfile.mkdtemp(prefix="tsn-inspector.")


xvfb, display = xserver.start_xvfb()
env = {k: v for k, v in os.environ.items() if not k.startswith(("WEBKIT_", "TSN_"))}
env.update(DISPLAY=f":{display}", GDK_BACKEND="x11", NO_AT_BRIDGE="1", TSN_AUDIO_BACKEND="simulated")
for name in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"):
    env[name] = os.path.join(scratch, name.lower())
    os.makedirs(env[name], mode=0o700)


running = []


def start(args, variables):
    """Starts the app with each variable naming a free loopback port; waits for its page."""
    ports = {name: free_port() for name in variables}
    run_env = dict(env, **{name: f"127.0.0.1:{port}" for name, port in ports.items()})
    log = open(os.path.join(scratch, f"app{len(running)}.log"), "w")
    proc = subprocess.Popen([app, *args], env=run_env, cwd=scratch, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    running.append(proc)
    wait_for("the window", lambda: proc.poll() is None and visible_window())
    wait_for("the web process", lambda: subprocess.run(["pgrep", "-s", str(proc.pid), "-f", "WebKitWebProcess"],
                                                        capture_output=True).returncode == 0)
    return proc, ports


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=15)
        wait_for("the window to go", lambda: not visible_window(), 15)
    except ProcessLookupError:
        pass
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


BOTH = ("WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER")
failures = []
try:
    for variables in (BOTH, ("WEBKIT_INSPECTOR_SERVER",)):
        proc, ports = start([], variables)
        for name, port in ports.items():
            if listening(port):
                failures.append(f"without --automation something listens on the port of {name} ({' '.join(variables)})")
        stop(proc)

    # The same check at the same point sees the inspector where the switch is given.
    proc, ports = start(["--automation"], BOTH)
    if not listening(ports["WEBKIT_INSPECTOR_HTTP_SERVER"]):
        failures.append("with --automation the inspector does not serve")
    else:
        page = http_get(ports["WEBKIT_INSPECTOR_HTTP_SERVER"])
        if "Inspectable targets" not in page:
            failures.append("with --automation the inspector serves no list of targets: " + page[:300])
    stop(proc)
except Timeout as e:
    failures.append(str(e))
finally:
    for proc in running:
        stop(proc)
    xvfb.terminate()
    xvfb.wait()
    if failures or os.environ.get("TSN_KEEP"):
        print("logs in", scratch)
    else:
        shutil.rmtree(scratch, ignore_errors=True)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
