#!/usr/bin/env python3
"""The browser remote in headless Chromium (WebDriver) against `kestrova-link --demo`.

    browser_stories.py PATH/TO/kestrova-link

Without Chromium, its driver or Selenium the stories are skipped (exit 77), unless KESTROVA_REQUIRE_CHROMIUM is set;
the story of a phone in a second network namespace also needs root and `ip`. With `--phone URL` the script is the
phone: it runs inside that namespace, opens the page, pairs and drives it.
"""

import fcntl
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import unittest
import urllib.request

SKIP = 77
REQUIRED = bool(os.environ.get("KESTROVA_REQUIRE_CHROMIUM"))
HOSTILE = "<img src=x onerror=alert(1)>"
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1280,900",
]


def unavailable(reason):
    if REQUIRED:
        print(f"FAIL: {reason}, and KESTROVA_REQUIRE_CHROMIUM is set")
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def chromium_binary():
    for path in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
        if path and os.access(path, os.X_OK):
            return path
    return None


def open_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_binary()
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def wait(driver, condition, seconds=30, message=""):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, seconds, poll_frequency=0.1).until(condition, message)


def rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#tracks li.track')].map(r => ({n: +r.dataset.n, color: r.dataset.color,"
        " swatch: getComputedStyle(r.querySelector('.swatch')).backgroundColor,"
        " name: r.querySelector('.name').textContent, level: +(r.querySelector('.meter').dataset.level || 0),"
        " solo: r.querySelector('.s').classList.contains('on')}))"
    )


def status(driver):
    return driver.find_element("id", "status").text


class Program:
    """kestrova-link --demo --no-gui on a free port, with a terminal of its own for the pairing question."""

    def __init__(self, binary, environment):
        self.home = tempfile.mkdtemp(prefix="kestrova-browser-")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KESTROVA_RELAY")}
        env.update(HOME=f"{self.home}/home", XDG_DATA_HOME=f"{self.home}/data", XDG_CONFIG_HOME=f"{self.home}/config",
                   XDG_RUNTIME_DIR=self.home, DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.home}/no-bus",
                   KESTROVA_PORT="0", **environment)
        os.makedirs(env["HOME"])
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen(
            [binary, "--demo", "--no-gui"], stdin=slave, stdout=slave, stderr=slave, env=env,
            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.output = ""
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        found = self.wait_for(r"watch server on \S*:(\d+)")
        self.port = int(found.group(1))

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            with self.changed:
                if not chunk:
                    self.output += "\n[closed]"
                    self.changed.notify_all()
                    return
                self.output += chunk.decode("utf-8", "replace")
                self.changed.notify_all()

    def wait_for(self, pattern, seconds=60, start=0):
        with self.changed:
            self.changed.wait_for(lambda: re.search(pattern, self.output[start:]) or "[closed]" in self.output,
                                  seconds)
            found = re.search(pattern, self.output[start:])
        if not found:
            raise AssertionError(f"the program never printed {pattern!r}; it printed:\n{self.output}")
        return found

    def answer(self, line):
        os.write(self.master, line.encode())

    def get(self, path):
        with urllib.request.urlopen(f"http://localhost:{self.port}{path}", timeout=10) as reply:
            return json.load(reply)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        shutil.rmtree(self.home, ignore_errors=True)


class BrowserStories(unittest.TestCase):
    binary = None

    @classmethod
    def setUpClass(cls):
        cls.program = Program(cls.binary, {"KESTROVA_DEMO_RENAME": f"24={HOSTILE}"})
        cls.profile = tempfile.mkdtemp(prefix="kestrova-chromium-")
        cls.driver = open_browser(cls.profile)
        # A person types the address: a navigation to / lands on the page.
        cls.driver.get(f"http://localhost:{cls.program.port}/")
        wait(cls.driver, lambda d: len(rows(d)) == 24, 60, "the page never showed the 24 tracks")
        # On start the program learns which tracks have channel strips by walking the surface's banks; track
        # commands made meanwhile wait for it, and give up after a while.
        learnt = lambda d: (lambda debug: debug["stripMap"] and not debug["mapping"])(cls.program.get("/debug"))
        wait(cls.driver, learnt, 120, "the program never learnt the strip map")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.program.close()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def test_1_tracks_show_with_their_colours(self):
        self.assertTrue(self.driver.current_url.endswith("/app/"), self.driver.current_url)
        self.assertEqual([r["n"] for r in rows(self.driver)], list(range(1, 25)))
        # Colours are measured from the DAW's window after the first read of the tracks.
        colours = lambda: [f"#{t['c'].lower()}" if t["c"] else "" for t in self.program.get("/project")["tracks"]]
        wait(self.driver, lambda d: all(colours()) and [r["color"] for r in rows(d)] == colours(), 30,
             "the page never showed the tracks' colours")
        for row in rows(self.driver):
            red, green, blue = (int(row["color"][i:i + 2], 16) for i in (1, 3, 5))
            self.assertEqual(row["swatch"], f"rgb({red}, {green}, {blue})", row)
        self.assertEqual(rows(self.driver)[19]["name"], "Harmony 1")
        wait(self.driver, lambda d: status(d) == "Connected to Logic Pro")

    def test_2_hostile_name_is_text(self):
        self.assertEqual(rows(self.driver)[23]["name"], HOSTILE)
        images = self.driver.execute_script("return document.querySelectorAll('img').length")
        self.assertEqual(images, 0)
        from selenium.common.exceptions import NoAlertPresentException

        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def test_3_play_plays_and_the_position_moves(self):
        before = self.driver.find_element("id", "position").text
        self.driver.find_element("id", "play").click()
        wait(self.driver, lambda d: self.program.get("/state")["playing"], 20, "/state never said playing")
        wait(self.driver, lambda d: d.find_element("id", "position").text not in ("", "–", before), 30,
             "the position never moved on the page")
        wait(self.driver, lambda d: "on" in d.find_element("id", "play").get_attribute("class"))

    def test_4_meters_move_while_playing(self):
        wait(self.driver, lambda d: any(r["level"] > 0 for r in rows(d)), 30, "no meter ever moved")
        first = [r["level"] for r in rows(self.driver)]
        wait(self.driver, lambda d: [r["level"] for r in rows(d)] != first, 30, "the meters froze")

    def test_5_mute_of_track_20_reaches_the_project(self):
        row = self.driver.find_element("css selector", '#tracks li.track[data-n="20"]')
        row.find_element("css selector", "button.m").click()
        wait(self.driver, lambda d: self.program.get("/project")["tracks"][19]["m"], 20, "/project never showed it")
        wait(self.driver, lambda d: "on" in row.find_element("css selector", "button.m").get_attribute("class"))

    def test_6_a_phone_on_the_network_pairs(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            if REQUIRED:
                self.fail("the phone story needs root and ip (iproute2) in CI")
            self.skipTest("a second network namespace needs root and ip")
        tag = os.getpid() % 100000
        namespace, outside, inside = f"kestrova-{tag}", f"kv{tag}o", f"kv{tag}i"
        net = f"10.213.{tag % 250}"

        def ip(*args, netns=None):
            command = (["ip", "netns", "exec", netns] if netns else []) + ["ip", *args]
            subprocess.run(command, check=True)

        subprocess.run(["ip", "netns", "add", namespace], check=True)
        try:
            ip("link", "add", outside, "type", "veth", "peer", "name", inside, "netns", namespace)
            ip("addr", "add", f"{net}.1/30", "dev", outside)
            ip("link", "set", outside, "up")
            ip("addr", "add", f"{net}.2/30", "dev", inside, netns=namespace)
            ip("link", "set", inside, "up", netns=namespace)
            ip("link", "set", "lo", "up", netns=namespace)
            start = len(self.program.output)
            phone = subprocess.Popen(
                ["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__), "--phone",
                 f"http://{net}.1:{self.program.port}/"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                self.program.wait_for(r"Allow\? \[y/N\]", 120, start)
                # The question names a browser, where it asks from, and the code the page shows.
                question = self.program.wait_for(
                    r"Allow the web browser .*\s+From (\S+), showing the code (\d{4})\.", 5, start)
                # Allowed only once the page has shown its code, as a person would.
                shown = ""
                for line in phone.stdout:
                    shown += line
                    if "the page showed the code" in line:
                        break
                self.program.answer("y\n")
                said, _ = phone.communicate(timeout=120)
                said = shown + said
            except (AssertionError, subprocess.TimeoutExpired) as failure:
                phone.kill()
                said, _ = phone.communicate()
                raise AssertionError(f"{failure}\nThe phone said:\n{said}") from None
            self.assertEqual(phone.returncode, 0, said)
            self.assertEqual(question.group(1), f"{net}.2")
            self.assertIn(f"the page showed the code {question.group(2)}", said)
        finally:
            subprocess.run(["ip", "link", "del", outside], stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "netns", "del", namespace], check=False)


def phone(url):
    """The phone: no data before pairing, all of it after Allow."""
    profile = tempfile.mkdtemp(prefix="kestrova-phone-")
    driver = open_browser(profile)
    try:
        driver.get(url)
        wait(driver, lambda d: status(d) == "Not paired", 60, "the page did not say it is not paired")
        assert rows(driver) == [], "tracks were shown before pairing"
        assert driver.find_element("id", "position").text == "–", "a position was shown before pairing"
        driver.find_element("id", "pair-button").click()
        wait(driver, lambda d: re.search(r"code \d{4}", d.find_element("id", "pair-note").text), 30,
             "the page did not show a code to compare")
        code = re.search(r"code (\d{4})", driver.find_element("id", "pair-note").text).group(1)
        print(f"the page showed the code {code}", flush=True)
        wait(driver, lambda d: len(rows(d)) == 24, 120, "no tracks after Allow")
        wait(driver, lambda d: status(d) == "Connected to Logic Pro")
        stored = driver.execute_script("return localStorage.getItem('kestrova-key') || ''")
        assert len(stored) == 43, "the key was not kept"
        assert "#" not in driver.current_url and stored not in driver.current_url
        driver.find_element("css selector", '#tracks li.track[data-n="3"] button.s').click()
        wait(driver, lambda d: rows(d)[2]["solo"], 30, "a command after pairing did not take effect")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("the phone paired and drives the demo")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--phone":
        phone(sys.argv[2])
        return
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    try:
        import selenium  # noqa: F401
    except ImportError:
        unavailable("python3-selenium is not installed")
    if not chromium_binary() or not shutil.which("chromedriver"):
        unavailable("chromium and chromium-driver are not installed")
    BrowserStories.binary = sys.argv[1]
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
