#!/usr/bin/env python3
"""Costs of the browser remote, each beside its floor measured in the same run.

    /usr/bin/python3 bench/web_page.py BUILD_DIR [SECONDS]

1. Weight: every file of the page as served with gzip, together (target: at most 64 KiB), beside the same files
   uncompressed.
2. Work per state change in the page: the page's own performance timeline ("kestrova-state", the rendering of one
   state document) beside an empty change handler timed the same way ("kestrova-empty"), while the demo plays.
3. The program's CPU time while the demo plays with the page connected (long polls, project, level stream, viewing
   window), beside the same with only a curl long poll (target: at most 1.5 times).

Needs chromium, chromium-driver and python3-selenium (Debian's, hence the system Python).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
from browser_stories import open_browser, rows, wait  # noqa: E402


class Demo:
    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="kestrova-bench-")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KESTROVA_RELAY")}
        env.update(HOME=self.home, XDG_DATA_HOME=self.home, XDG_CONFIG_HOME=self.home, XDG_RUNTIME_DIR=self.home,
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.home}/no-bus", KESTROVA_PORT="0")
        self.process = subprocess.Popen([binary, "--demo", "--no-gui"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True, env=env)
        for line in self.process.stdout:
            found = re.search(r"watch server on \S*:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                break
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()
        self.base = f"http://localhost:{self.port}"

    def post(self, path):
        urllib.request.urlopen(urllib.request.Request(self.base + path, method="POST"), timeout=10).read()

    def cpu_seconds(self):
        fields = open(f"/proc/{self.process.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def weight(demo):
    names = sorted(n for n in os.listdir(os.path.join(HERE, "..", "web")) if re.search(r"\.(html|js|css|svg)$", n))
    zipped = plain = 0
    for name in names:
        path = "" if name == "index.html" else name
        for encoding in ("gzip", "identity"):
            request = urllib.request.Request(f"{demo.base}/app/{path}", headers={"Accept-Encoding": encoding})
            with urllib.request.urlopen(request) as reply:
                size = len(reply.read())
            if encoding == "gzip":
                zipped += size
            else:
                plain += size
    print(f"weight: {len(names)} files, {zipped} bytes with gzip ({zipped / 1024:.1f} KiB; target 64 KiB, "
          f"{zipped / 65536:.2f} of it), {plain} bytes uncompressed (ratio {zipped / plain:.2f})")


def curl_polls(demo, stop):
    version = None
    while not stop.is_set():
        target = "/state" if version is None else f"/state?since={version}&wait=12"
        body = subprocess.run(["curl", "-s", "--max-time", "20", demo.base + target], capture_output=True,
                              text=True).stdout
        found = re.search(r'"v":(\d+)', body)
        version = found.group(1) if found else None


def cpu_while(demo, seconds):
    before = demo.cpu_seconds()
    started = time.monotonic()
    time.sleep(seconds)
    return (demo.cpu_seconds() - before) / (time.monotonic() - started)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    binary = os.path.join(sys.argv[1], "src", "kestrova-link")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    demo = Demo(binary)
    profile = tempfile.mkdtemp(prefix="kestrova-bench-chromium-")
    try:
        weight(demo)
        demo.post("/do?c=play")
        time.sleep(2)

        stop = threading.Event()
        poller = threading.Thread(target=curl_polls, args=(demo, stop))
        poller.start()
        floor = cpu_while(demo, seconds)
        stop.set()
        poller.join()

        driver = open_browser(profile)
        try:
            driver.get(demo.base + "/app/")
            wait(driver, lambda d: len(rows(d)) == 24, 60)
            driver.execute_script("performance.clearMeasures()")
            page = cpu_while(demo, seconds)
            durations = driver.execute_script(
                "const of = n => performance.getEntriesByName(n).map(e => e.duration);"
                "return [of('kestrova-state'), of('kestrova-empty')]")
        finally:
            driver.quit()

        def middle(values):
            values = sorted(values)
            return values[len(values) // 2] if values else float("nan")

        state, empty = durations
        print(f"work per state change: median {middle(state) * 1000:.1f} us over {len(state)} changes, beside an "
              f"empty handler's {middle(empty) * 1000:.1f} us (the timer's resolution shows here); "
              f"mean {sum(state) / max(1, len(state)) * 1000:.1f} us")
        print(f"program CPU while playing: {page * 100:.2f}% of a core with the page connected, "
              f"{floor * 100:.2f}% with a curl long poll only; ratio {page / floor:.2f} (target at most 1.5)")
    finally:
        demo.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
