#!/usr/bin/env python3
"""The packed app over store files that are not files, and the modes of its folders.

Every JSON store is made a FIFO, a link to /dev/zero, or a 2 GiB sparse file in turn. The app
starts and shows its window, the stores read at start log "A store could not be read"; the
back end's commands that read the other stores answer (tessarindo-invoke), and every store has
logged the same between the two; nothing hangs or aborts. After a start, the data, state and log folders are 0700, the data
folder made 0755 beforehand included. Exit 77: no X server or xdotool here.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import xserver

app, invoke = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
if not shutil.which("Xvfb") or not shutil.which("xdotool"):
    sys.exit(77)

STORES = ["soundboard.json", "settings.json", "sync_state.json", "noise-benchmarks.json",
          "shortcuts.json", "install.json", "debug.json", "auth.json"]
AT_START = ["shortcuts.json", "install.json", "debug.json"]
# Commands that read the other stores (a start of the window may have replaced some).
COMMANDS = ["store_get_health", "get_noise_benchmarks"]
MESSAGE = "A store could not be read"


def fifo(path):
    os.mkfifo(path, 0o600)


def zero(path):
    os.symlink("/dev/zero", path)


def sparse(path):
    with open(path, "wb") as f:
        f.truncate(2 << 30)


KINDS = {"fifo": fifo, "link to /dev/zero": zero, "2 GiB sparse file": sparse}


def wait_for(check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.2)
    return False


def logged(text, name):
    return any(MESSAGE in line and f"/{name}\"" in line for line in text.splitlines())


xvfb, display = xserver.start_xvfb()
scratch = tempfile.mkdtemp(prefix="tsn-store-files.")
failures = []
try:
    for kind, make in KINDS.items():
        root = os.path.join(scratch, kind.replace(" ", "-").replace("/", ""))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WEBKIT_", "TSN_"))}
        env.update(DISPLAY=f":{display}", GDK_BACKEND="x11", NO_AT_BRIDGE="1", TSN_AUDIO_BACKEND="simulated",
                   NO_COLOR="1")
        for name in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"):
            env[name] = os.path.join(root, name.lower())
            os.makedirs(env[name], mode=0o700)
        data = os.path.join(env["XDG_DATA_HOME"], "com.tessarindo.app")
        state = os.path.join(env["XDG_STATE_HOME"], "com.tessarindo.app")
        os.makedirs(data)
        os.chmod(data, 0o755)  # as an earlier version left it
        for name in STORES:
            make(os.path.join(data, name))

        log_path = os.path.join(root, "app.log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen([app], env=env, cwd=root, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        def window():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessarindo"],
                                 capture_output=True, text=True, env=env).stdout
            return bool(out.split())
        def read_log():
            with open(log_path, errors="replace") as f:
                return f.read()
        if not wait_for(lambda: proc.poll() is not None or window(), 90):
            failures.append(f"{kind}: no window within 90 s")
        elif proc.poll() is not None:
            failures.append(f"{kind}: the app ended with status {proc.returncode}")
        for name in AT_START:
            if not wait_for(lambda: logged(read_log(), name), 10):
                failures.append(f"{kind}: no \"{MESSAGE}\" for {name} at start")
        for folder in (data, state, os.path.join(state, "logs")):
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            if mode != 0o700:
                failures.append(f"{kind}: {folder} is {mode:o} after a start")
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                failures.append(f"{kind}: the app did not end on SIGTERM")
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

        seen = read_log()
        for command in COMMANDS:
            try:
                run = subprocess.run([invoke, command], env=env, cwd=root, capture_output=True, text=True,
                                     timeout=60)
            except subprocess.TimeoutExpired:
                failures.append(f"{kind}: {command} did not end within 60 s")
                continue
            if run.returncode not in (0, 1):
                failures.append(f"{kind}: {command} ended with status {run.returncode}")
            seen += run.stderr
        for name in STORES:
            if not logged(seen, name):
                failures.append(f"{kind}: no \"{MESSAGE}\" for {name}")
finally:
    xvfb.terminate()
    xvfb.wait()
    if failures or os.environ.get("TSN_KEEP"):
        print("logs in", scratch)
    else:
        shutil.rmtree(scratch, ignore_errors=True)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
