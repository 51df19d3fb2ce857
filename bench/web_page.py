#!/usr/bin/env python3
"""Costs of the browser remote, each beside its floor measured in the same run.

    /usr/bin/python3 bench/web_page.py BUILD_DIR [SECONDS]

1. Weight: every file of the page as served with gzip, together (target: at most 64 KiB), beside the same files
   uncompressed.
2. Work per state change in the page: the page's own performance timeline ("kestrova-state", the rendering of one
   state document) beside an empty change handler timed the same way ("kestrova-empty"), while the demo plays.
3. The program's CPU time while the demo plays with the page connected (long polls, project, level stream, viewing
   window), beside the same with only a curl long poll (target: at most 1.5 times).
4. Work per project change in the page (reading the document and drawing it) with the demo's song at 24 and at 500
   tracks (KESTROVA_DEMO_TRACKS), beside an empty handler timed the same way (targets: at most 16 ms a change,
   at most 200 ms for the first drawing).
5. A command's time in the page (click to reply) with one tab open and from the third of three tabs.
6. The relay's cost of one page from anywhere (kestrova-relay's CPU time and bytes through its sockets per minute
   while the demo plays), beside a watch's own long polls through the relay measured the same way.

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
from browser_stories import open_browser, read_key, rows, wait  # noqa: E402


class Demo:
    def __init__(self, binary, environment=None):
        self.home = tempfile.mkdtemp(prefix="kestrova-bench-")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KESTROVA_RELAY")}
        env.update(HOME=self.home, XDG_DATA_HOME=self.home, XDG_CONFIG_HOME=self.home, XDG_RUNTIME_DIR=self.home,
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.home}/no-bus", KESTROVA_PORT="0")
        env.update(environment or {})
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


def middle(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def measures(driver, *names):
    return driver.execute_script("return arguments[0].map(n => performance.getEntriesByName(n).map(e => e.duration))",
                                 list(names))


def project_changes(binary, tracks, profile, changes=20):
    demo = Demo(binary, {"KESTROVA_DEMO_TRACKS": str(tracks)})
    driver = open_browser(profile)
    try:
        driver.get(demo.base + "/app/")
        wait(driver, lambda d: d.find_element("id", "track-count").text == f"({tracks})", 120)
        first = measures(driver, "kestrova-project")[0]
        for i in range(changes):
            before = len(measures(driver, "kestrova-project")[0])
            demo.post(f"/track?n={2 + i % 5}&a=mute")
            try:
                wait(driver, lambda d: len(measures(d, "kestrova-project")[0]) > before, 10)
            except Exception:
                pass  # a change the strips had not carried out yet; the next one counts
        drawn, empty = measures(driver, "kestrova-project", "kestrova-project-empty")
        rows_drawn = driver.execute_script("return document.querySelectorAll('#tracks li.track').length")
    finally:
        driver.quit()
        demo.close()
    later = drawn[len(first):] or [float("nan")]
    print(f"project change at {tracks} tracks: first drawing {first[-1] if first else float('nan'):.1f} ms "
          f"(target 200); then median {middle(later):.2f} ms, worst {max(later):.2f} ms over {len(later)} changes "
          f"(target 16), beside an empty handler's {middle(empty) * 1000:.1f} us; {rows_drawn} rows drawn")


def command_times(binary, profile, commands=30):
    demo = Demo(binary)
    driver = open_browser(profile)
    try:
        url = demo.base + "/app/"
        driver.get(url)
        wait(driver, lambda d: len(rows(d)) == 24, 60)

        def run():
            driver.execute_script("performance.clearMeasures('kestrova-command')")
            for _ in range(commands):
                before = len(measures(driver, "kestrova-command")[0])
                driver.find_element("id", "click").click()
                wait(driver, lambda d: len(measures(d, "kestrova-command")[0]) > before, 20)
            return measures(driver, "kestrova-command")[0]

        one = run()
        for _ in range(2):
            driver.switch_to.new_window("tab")
            driver.get(url)
            wait(driver, lambda d: len(rows(d)) == 24, 60)
        time.sleep(2)
        three = run()
    finally:
        driver.quit()
        demo.close()
    print(f"command from the page: median {middle(one):.1f} ms (worst {max(one):.1f}) with one tab open, "
          f"{middle(three):.1f} ms (worst {max(three):.1f}) from the third of three tabs; "
          f"ratio {middle(three) / middle(one):.2f}")


def process_cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def relay_cost(build, binary, profile, seconds):
    """The relay's CPU per minute, and the bytes its clients receive (headers and bodies), per minute."""
    relay_binary = os.path.join(build, "src", "kestrova-relay")
    port = 21000 + os.getpid() % 20000
    relay = subprocess.Popen([relay_binary, "--listen", f"127.0.0.1:{port}"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    demo = Demo(binary, {"KESTROVA_RELAY": base})
    per_minute = 60 / seconds
    try:
        time.sleep(3)
        key = read_key(demo.home)
        demo.post("/do?c=play")

        stop = threading.Event()
        received = [0, 0]  # bytes, requests

        def watch():
            version = None
            while not stop.is_set():
                target = "/state" if version is None else f"/state?since={version}&wait=12"
                body = subprocess.run(["curl", "-s", "--max-time", "20", "-w", "\n%{size_header} %{size_download}",
                                       f"{base}/m/{key}{target}"], capture_output=True, text=True).stdout
                body, sizes = body.rsplit("\n", 1)
                received[0] += sum(int(n) for n in sizes.split())
                received[1] += 1
                found = re.search(r'"v":(\d+)', body)
                version = found.group(1) if found else None

        poller = threading.Thread(target=watch)
        poller.start()
        cpu = process_cpu(relay.pid)
        time.sleep(seconds)
        watch_cpu = (process_cpu(relay.pid) - cpu) * per_minute
        watch_bytes, watch_requests = received[0] * per_minute, received[1] * per_minute
        stop.set()
        poller.join()

        driver = open_browser(profile)
        try:
            driver.get(f"{base}/app/#k={key}")
            wait(driver, lambda d: len(rows(d)) == 24, 60)
            driver.execute_script("performance.setResourceTimingBufferSize(100000); performance.clearResourceTimings()")
            cpu = process_cpu(relay.pid)
            time.sleep(seconds)
            page_cpu = (process_cpu(relay.pid) - cpu) * per_minute
            page_bytes, page_requests = driver.execute_script(
                "const e = performance.getEntriesByType('resource');"
                "return [e.reduce((sum, r) => sum + r.transferSize, 0), e.length]")
            page_bytes *= per_minute
            page_requests *= per_minute
        finally:
            driver.quit()
    finally:
        demo.close()
        relay.terminate()
        relay.wait()
    print(f"relay cost per minute while the demo plays: one page (its meters through the state) {page_cpu:.2f} s of "
          f"the relay's CPU, {page_requests:.0f} requests, {page_bytes / 1e3:.0f} kB received; a watch's long polls "
          f"{watch_cpu:.2f} s, {watch_requests:.0f} requests, {watch_bytes / 1e3:.0f} kB; ratio "
          f"{page_cpu / max(watch_cpu, 1e-9):.1f} (CPU) and {page_bytes / max(watch_bytes, 1):.1f} (bytes)")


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

        state, empty = durations
        print(f"work per state change: median {middle(state) * 1000:.1f} us over {len(state)} changes, beside an "
              f"empty handler's {middle(empty) * 1000:.1f} us (the timer's resolution shows here); "
              f"mean {sum(state) / max(1, len(state)) * 1000:.1f} us")
        print(f"program CPU while playing: {page * 100:.2f}% of a core with the page connected, "
              f"{floor * 100:.2f}% with a curl long poll only; ratio {page / floor:.2f} (target at most 1.5)")
    finally:
        demo.close()
        shutil.rmtree(profile, ignore_errors=True)
    for tracks in (24, 500):
        profile = tempfile.mkdtemp(prefix="kestrova-bench-chromium-")
        try:
            project_changes(binary, tracks, profile)
        finally:
            shutil.rmtree(profile, ignore_errors=True)
    profile = tempfile.mkdtemp(prefix="kestrova-bench-chromium-")
    try:
        command_times(binary, profile)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    profile = tempfile.mkdtemp(prefix="kestrova-bench-chromium-")
    try:
        relay_cost(sys.argv[1], binary, profile, seconds)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
