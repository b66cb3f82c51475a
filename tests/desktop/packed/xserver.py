"""A private X server for the packed-app tests."""
import os
import random
import subprocess


def start_xvfb():
    """A private X server on a display number no other server here uses, even one whose lock is gone."""
    for number in random.sample(range(100, 1000), 50):
        socket_name = f"/tmp/.X11-unix/X{number}"
        with open("/proc/net/unix") as sockets:
            if os.path.exists(socket_name) or socket_name in sockets.read():
                continue
        read_fd, write_fd = os.pipe()
        server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp", "-noreset"],
                                  pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        # The number comes first, the line's end once the server takes clients.
        said = b""
        while not said.endswith(b"\n") and (chunk := os.read(read_fd, 64)):
            said += chunk
        os.close(read_fd)
        if said.endswith(b"\n"):
            return server, number
        server.wait()
    raise SystemExit("FAIL: no X server started")
