#!/usr/bin/env python3
"""The browser remote in headless Chromium (WebDriver) against `kestrova-link --demo`.

Every page is watched for content-security-policy violations from its first line on; a story fails on any.

    browser_stories.py PATH/TO/kestrova-link [BrowserStories.test_NAME...]

Without Chromium, its driver or Selenium the stories are skipped (exit 77), unless KESTROVA_REQUIRE_CHROMIUM is set;
the story of a phone in a second network namespace also needs root and `ip`. With `--phone URL` the script is the
phone: it runs inside that namespace, opens the page, pairs and drives it.
"""

import contextlib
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


@contextlib.contextmanager
def phone_browser(flags=()):
    """A phone's browser with a profile of its own, closed and removed afterwards."""
    profile = tempfile.mkdtemp(prefix="kestrova-phone-")
    driver = open_browser(profile, flags)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def open_browser(profile, flags=()):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_binary()
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}", *flags]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


WATCH_POLICY = (
    "window.kestrovaViolations = [];"
    "document.addEventListener('securitypolicyviolation',"
    " (e) => window.kestrovaViolations.push(`${e.violatedDirective} ${e.blockedURI}`));"
)


# When this tab led the others, as [start, end] in milliseconds since 1970 (end: now, while it leads).
LEADERSHIP = """
    const marks = performance.getEntriesByType('mark')
      .filter((m) => ['kestrova-lead', 'kestrova-resign'].includes(m.name));
    const at = (t) => performance.timeOrigin + t;
    const spans = [];
    for (const m of marks) {
      if (m.name === 'kestrova-lead') spans.push([at(m.startTime), at(performance.now())]);
      else if (spans.length) spans[spans.length - 1][1] = at(m.startTime);
    }
    return spans;"""


def open_page(driver, url):
    """Loads `url` in the current tab, listening for policy violations before the page's first script."""
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_POLICY})
    driver.get(url)


def new_tab(driver, url):
    driver.switch_to.new_window("tab")
    open_page(driver, url)
    return driver.current_window_handle


def violations(driver):
    found = []
    current = driver.current_window_handle
    for handle in driver.window_handles:
        driver.switch_to.window(handle)
        found += driver.execute_script("return window.kestrovaViolations || []")
    driver.switch_to.window(current)
    return found


def wait(driver, condition, seconds=30, message=""):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, seconds, poll_frequency=0.1).until(condition, message)


def rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#tracks li.track')].map(r => ({n: +r.dataset.n, color: r.dataset.color,"
        " swatch: getComputedStyle(r.querySelector('.swatch')).backgroundColor,"
        " name: r.querySelector('.name').textContent, level: +(r.querySelector('.meter').dataset.level || 0),"
        " solo: r.querySelector('.s').classList.contains('on'),"
        " muted: r.querySelector('.m').classList.contains('on')}))"
    )


def status(driver):
    return driver.find_element("id", "status").text


class Program:
    """kestrova-link --demo --no-gui on a free port, with a terminal of its own for the pairing question."""

    def __init__(self, binary, environment, home=None):
        # A program started again on the same home keeps its key, as after a restart.
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="kestrova-browser-")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KESTROVA_RELAY")}
        env.update(HOME=f"{self.home}/home", XDG_DATA_HOME=f"{self.home}/data", XDG_CONFIG_HOME=f"{self.home}/config",
                   XDG_RUNTIME_DIR=self.home, DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.home}/no-bus",
                   KESTROVA_PORT="0")
        env.update(environment)
        os.makedirs(env["HOME"], exist_ok=True)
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

    def post(self, path):
        request = urllib.request.Request(f"http://localhost:{self.port}{path}", method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


class BrowserStories(unittest.TestCase):
    binary = None

    @classmethod
    def setUpClass(cls):
        cls.program = Program(cls.binary, {"KESTROVA_DEMO_RENAME": f"24={HOSTILE}"})
        cls.profile = tempfile.mkdtemp(prefix="kestrova-chromium-")
        cls.driver = open_browser(cls.profile)
        # A person types the address: a navigation to / lands on the page.
        open_page(cls.driver, f"http://localhost:{cls.program.port}/")
        wait(cls.driver, lambda d: len(rows(d)) == 24, 60, "the page never showed the 24 tracks")
        # On start the program learns which tracks have channel strips by walking the surface's banks; track
        # commands made meanwhile wait for it, and give up after a while.
        learnt = lambda d: (lambda debug: debug["stripMap"] and not debug["mapping"])(cls.program.get("/debug"))
        wait(cls.driver, learnt, 120, "the program never learnt the strip map")

    def tearDown(self):
        self.assertEqual(violations(self.driver), [], "the page broke its content security policy")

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

    def switch(self, handle):
        self.driver.switch_to.window(handle)

    def in_each(self, handles, script):
        found = []
        for handle in handles:
            self.switch(handle)
            found.append(self.driver.execute_script(script))
        return found

    def test_7_three_tabs_hold_two_long_requests_and_the_third_commands(self):
        url = self.driver.current_url
        first = self.driver.current_window_handle
        tabs = [first]
        try:
            tabs += [new_tab(self.driver, url) for _ in range(2)]
            for handle in tabs:
                self.switch(handle)
                wait(self.driver, lambda d: len(rows(d)) == 24 and status(d) == "Connected to Logic Pro", 60,
                     "a tab never showed the song")
            # One tab in front follows the computer for all of them: two long requests in all, not two per tab.
            # Looking at a tab brings it to the front, so the lead moves from tab to tab as the story looks.
            count = "return +(document.documentElement.dataset.longRequests || 0)"
            for _ in range(5):
                held = self.in_each(tabs, count)
                self.assertLessEqual(max(held), 2, held)
            leads = self.in_each(tabs, LEADERSHIP)
            for a in range(len(tabs)):
                for b in range(a + 1, len(tabs)):
                    both = sum(max(0, min(x[1], y[1]) - max(x[0], y[0])) for x in leads[a] for y in leads[b])
                    self.assertLess(both, 300, f"tabs {a + 1} and {b + 1} both led for {both:.0f} ms: {leads}")
            # A tab sent to the background (headless Chromium keeps every tab "visible", so the story says it the
            # way the browser would) lets go of its requests at once, and another tab takes over.
            hide = ("Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => '%s'});"
                    "document.dispatchEvent(new Event('visibilitychange'))")
            for handle in tabs:
                self.switch(handle)
                self.driver.execute_script(hide % "hidden")
                wait(self.driver, lambda d: d.execute_script(count) == 0, 5, "a hidden tab kept its requests")
            self.assertEqual(self.in_each(tabs, count), [0, 0, 0], "requests while every tab is hidden")
            self.switch(tabs[1])
            self.driver.execute_script(hide % "visible")
            wait(self.driver, lambda d: d.execute_script(count) == 2, 5, "a tab shown again did not follow at once")
            for handle in (tabs[0], tabs[2]):
                self.switch(handle)
                self.driver.execute_script(hide % "visible")

            self.switch(tabs[2])
            playing = self.program.get("/state")["playing"]
            self.driver.find_element("id", "play").click()
            wait(self.driver, lambda d: self.program.get("/state")["playing"] != playing, 20,
                 "Play from the third tab never reached the computer")
            for handle in tabs:
                self.switch(handle)
                wait(self.driver, lambda d: d.find_element("id", "play").get_attribute("aria-pressed")
                     == ("false" if playing else "true"), 20, "a tab did not show the new transport state")
        finally:
            for handle in tabs[1:]:
                self.switch(handle)
                self.driver.close()
            self.switch(first)

    def test_8_a_restarted_program_shows_its_own_song_and_then_500_tracks(self):
        home = tempfile.mkdtemp(prefix="kestrova-restart-")
        first = self.driver.current_window_handle
        program = Program(self.binary, {}, home)
        port = program.port
        tab = new_tab(self.driver, f"http://localhost:{port}/app/")
        try:
            wait(self.driver, lambda d: len(r := rows(d)) == 24 and r[1]["name"] == "Kick", 60)
            run = program.get("/state")["run"]
            program.close()
            wait(self.driver, lambda d: status(d) == "Computer unreachable", 30, "the page never noticed the stop")

            # Same port, same versions from the start again, another track name: the page must not keep the old.
            program = Program(self.binary, {"KESTROVA_PORT": str(port), "KESTROVA_DEMO_RENAME": "2=Kick Renamed"}, home)
            self.assertNotEqual(program.get("/state")["run"], run)
            wait(self.driver, lambda d: len(r := rows(d)) == 24 and r[1]["name"] == "Kick Renamed", 30,
                 "the page kept the song of the program's earlier start")
            program.close()

            program = Program(self.binary, {"KESTROVA_PORT": str(port), "KESTROVA_DEMO_TRACKS": "500"}, home)
            wait(self.driver, lambda d: d.find_element("id", "track-count").text == "(500)", 120,
                 "the page never showed the 500 tracks")
            drawn = len(rows(self.driver))
            self.assertLess(drawn, 120, "every track has elements, not only those near the screen")
            self.driver.execute_script("const a = document.getElementById('arrange'); a.scrollTop = a.scrollHeight")
            wait(self.driver, lambda d: 500 in [r["n"] for r in rows(d)], 10, "scrolling down never drew track 500")
            self.assertEqual([r["name"] for r in rows(self.driver) if r["n"] == 500], ["Harmony 1 21"])
            # Meters are written to rows on screen only.
            off_screen = self.driver.execute_script(
                "const a = document.getElementById('arrange').getBoundingClientRect();"
                "return [...document.querySelectorAll('#tracks li.track')].filter(r => {"
                " const b = r.getBoundingClientRect(); return b.bottom < a.top || b.top > a.bottom; })"
                ".filter(r => +r.querySelector('.meter').dataset.level > 0).length")
            self.assertEqual(off_screen, 0)
            timings = self.driver.execute_script(
                "const of = n => performance.getEntriesByName(n).map(e => e.duration);"
                "return [of('kestrova-project'), of('kestrova-project-empty')]")
            print(f"\n500 tracks: {drawn} rows drawn; project renders (ms): "
                  f"{', '.join(f'{t:.1f}' for t in timings[0][-5:])}; empty handler "
                  f"{max(timings[1] or [0]):.2f} ms at most", file=sys.stderr)
            # Still answers: a command from the page reaches the program.
            playing = program.get("/state")["playing"]
            self.driver.find_element("id", "play").click()
            wait(self.driver, lambda d: program.get("/state")["playing"] != playing, 30, "Play did not reach it")
        finally:
            self.driver.close()
            self.switch(first)
            program.close()
            shutil.rmtree(home, ignore_errors=True)

    def test_9_a_phone_sized_window_puts_transport_and_tracks_first_with_big_controls(self):
        url = self.driver.current_url
        self.driver.set_window_size(390, 844)
        try:
            open_page(self.driver, url)
            wait(self.driver, lambda d: len(rows(d)) == 24, 60)
            layout = self.driver.execute_script("""
                const top = (selector) => document.querySelector(selector).getBoundingClientRect().top;
                const shown = (e) => e.offsetParent !== null && getComputedStyle(e).visibility !== 'hidden';
                const small = [...document.querySelectorAll('button, select, input, summary')].filter(shown)
                  .map((e) => [e.id || e.getAttribute('aria-label') || e.textContent.trim(), e.getBoundingClientRect()])
                  .map(([name, box]) => [name, Math.round(box.width), Math.round(box.height)])
                  .filter(([, w, h]) => w < 44 || h < 44);
                const toggles = [...document.querySelectorAll(
                  '#tracks button.t, #play, #record, #cycle, #click, #punch')];
                return {
                  order: ['.transport', '.tracks', '.channel', '.markers'].map(top),
                  tracksTop: top('.tracks'),
                  markersOpen: !document.getElementById('markers-body').hidden,
                  small,
                  unpressed: toggles.filter((b) => !['true', 'false'].includes(b.getAttribute('aria-pressed'))).length,
                  labels: [...document.querySelectorAll('#tracks li.track')].slice(0, 3)
                    .map((r) => [...r.querySelectorAll('button.t')].map((b) => b.getAttribute('aria-label'))),
                  wide: document.documentElement.scrollWidth,
                };""")
            self.assertEqual(layout["order"], sorted(layout["order"]), "transport, tracks, channel, markers")
            self.assertLess(layout["tracksTop"], 844, "the tracks do not start on the first screen")
            self.assertFalse(layout["markersOpen"], "the markers are not folded on a phone")
            self.assertEqual(layout["small"], [], "controls under 44 px")
            self.assertEqual(layout["unpressed"], 0, "toggles without aria-pressed")
            self.assertEqual(layout["labels"][1], ["Mute Kick", "Solo Kick", "Record enable Kick"])
            self.assertLessEqual(layout["wide"], 390, "the page itself scrolls sideways")
        finally:
            self.driver.set_window_size(1280, 900)
            open_page(self.driver, url)
            wait(self.driver, lambda d: len(rows(d)) == 24, 60)

    def test_a_the_daws_question_takes_the_focus(self):
        # The demo's song is unsaved: Save makes the DAW ask first (when stopped: playing redraws its display).
        self.program.post("/do?c=stop")
        wait(self.driver, lambda d: not self.program.get("/state")["playing"], 20)
        self.driver.find_element("id", "save").click()
        wait(self.driver, lambda d: d.find_element("id", "alert").is_displayed(), 20, "no question appeared")
        focused = self.driver.execute_script("return !!document.activeElement.closest('#alert')")
        self.assertTrue(focused, "the question did not take the focus")
        self.driver.find_element("css selector", '#alert button[data-do="cancel"]').click()
        wait(self.driver, lambda d: not d.find_element("id", "alert").is_displayed(), 20, "the question stayed")

    def test_b_a_tap_on_the_fader_leaves_it_following_the_computer(self):
        self.driver.find_element("css selector", '#tracks li.track[data-n="2"] button.name').click()
        wait(self.driver, lambda d: not d.find_element("id", "fader").get_property("disabled"), 20)
        fader = self.driver.find_element("id", "fader")
        value = fader.get_property("value")
        # A touch that lands and lifts without moving: the input fires no change event.
        self.driver.execute_script(
            "const f = document.getElementById('fader');"
            "f.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));"
            "f.dispatchEvent(new PointerEvent('pointerup', {bubbles: true}));")
        # The computer moves the fader; the page follows.
        self.program.post("/fader?unity=1" if float(value) < 0.7 else "/fader?d=-0.2")
        wait(self.driver, lambda d: d.find_element("id", "fader").get_property("value") != value, 20,
             "the fader froze after a tap")

    def need_namespace(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            if REQUIRED:
                self.fail("the stories of a phone on another network need root and ip (iproute2) in CI")
            self.skipTest("a second network namespace needs root and ip")

    def run_phone(self, namespace, arguments, start, program=None, phone_address=None):
        """Runs this script as a phone in `namespace`; when it pairs, answers the program's question with Allow. A
        phone on the local network is allowed only once the question names its address and the code the page shows."""
        program = program or self.program
        phone = subprocess.Popen(["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__),
                                  *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        question = None
        shown = ""
        try:
            if arguments[0] == "--phone":
                program.wait_for(r"Allow\? \[y/N\]", 120, start)
                # The question names a browser, where it asks from, and the code the page shows.
                question = program.wait_for(
                    r"Allow the web browser .*\s+From (\S+), showing the code (\d{4})\.", 5, start)
                # Allowed only once the page has shown its code, as a person would.
                for line in phone.stdout:
                    shown += line
                    if "the page showed the code" in line:
                        break
                program.answer("y\n")
            elif arguments[0] == "--relay-code-phone":
                program.wait_for(r"Allow\? \[y/N\]", 120, start)
                program.answer("y\n")
            said, _ = phone.communicate(timeout=180)
            said = shown + said
        except (AssertionError, subprocess.TimeoutExpired) as failure:
            phone.kill()
            said, _ = phone.communicate()
            raise AssertionError(f"{failure}\nThe phone said:\n{shown}{said}") from None
        self.assertEqual(phone.returncode, 0, said)
        if question:
            if phone_address:
                self.assertEqual(question.group(1), phone_address)
            self.assertIn(f"the page showed the code {question.group(2)}", said)

    def test_6_a_phone_on_the_network_pairs(self):
        self.need_namespace()
        with Namespace() as net:
            start = len(self.program.output)
            self.run_phone(net.name, ["--phone", f"http://{net.host}:{self.program.port}/"], start,
                           phone_address=net.host.rsplit(".", 1)[0] + ".2")

    def through_relay(self, phone):
        """A relay over TLS on the host's side of a second network namespace, the demo connected to it, and
        `phone(namespace, base, key, program, spki)` in that namespace."""
        self.need_namespace()
        relay_binary = os.path.join(os.path.dirname(os.path.abspath(self.binary)), "kestrova-relay")
        if not os.access(relay_binary, os.X_OK) or not shutil.which("openssl"):
            if REQUIRED:
                self.fail("the relay stories need kestrova-relay beside kestrova-link, and openssl")
            self.skipTest("no kestrova-relay or openssl")
        folder = tempfile.mkdtemp(prefix="kestrova-relay-tls-")
        relay = program = None
        try:
            with Namespace() as net:
                spki = test_authority(folder, net.host)
                port = 20000 + os.getpid() % 20000
                relay = subprocess.Popen(
                    [relay_binary, "--listen", f"{net.host}:{port}", "--tls-cert", f"{folder}/relay.pem",
                     "--tls-key", f"{folder}/relay.key"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
                base = f"https://{net.host}:{port}"
                program = Program(self.binary, {"KESTROVA_RELAY": base, "KESTROVA_RELAY_CA": f"{folder}/ca.pem"})
                wait(self.driver, lambda d: program.get("/state")["online"], 60)
                phone(net.name, base, read_key(program.home), program, spki, f"{folder}/ca.pem")
        finally:
            if program:
                program.close()
            if relay:
                relay.terminate()
                relay.wait()
            shutil.rmtree(folder, ignore_errors=True)

    def test_c_a_phone_elsewhere_drives_the_demo_through_the_relay_over_tls(self):
        self.through_relay(lambda namespace, base, key, program, spki, ca: self.run_phone(
            namespace, ["--relay-phone", f"{base}/app/#k={key}", spki], 0, program))

    def test_d_a_phone_elsewhere_pairs_with_the_set_up_windows_code(self):
        def phone(namespace, base, key, program, spki, ca):
            import ssl

            # What the set-up window does when its person asks for a code.
            request = urllib.request.Request(f"{base}/code", method="POST",
                                             headers={"Content-Type": "application/json"},
                                             data=json.dumps({"key": key, "name": "Studio"}).encode())
            with urllib.request.urlopen(request, timeout=10, context=ssl.create_default_context(cafile=ca)) as reply:
                code = json.load(reply)["code"]
            self.run_phone(namespace, ["--relay-code-phone", f"{base}/app/", code, spki], len(program.output), program)

        self.through_relay(phone)


class Namespace:
    """A second network namespace joined to this one by a veth pair: the phone's network."""

    def __enter__(self):
        tag = os.getpid() % 100000
        self.name, self.outside, inside = f"kestrova-{tag}", f"kv{tag}o", f"kv{tag}i"
        net = f"10.213.{tag % 250}"
        self.host = f"{net}.1"

        def ip(*args, netns=None):
            command = (["ip", "netns", "exec", netns] if netns else []) + ["ip", *args]
            subprocess.run(command, check=True)

        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            ip("link", "add", self.outside, "type", "veth", "peer", "name", inside, "netns", self.name)
            ip("addr", "add", f"{net}.1/30", "dev", self.outside)
            ip("link", "set", self.outside, "up")
            ip("addr", "add", f"{net}.2/30", "dev", inside, netns=self.name)
            ip("link", "set", inside, "up", netns=self.name)
            ip("link", "set", "lo", "up", netns=self.name)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *_):
        subprocess.run(["ip", "link", "del", self.outside], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def test_authority(folder, host):
    """A certificate authority of the test's own and the relay's certificate for `host`; returns the certificate's
    public-key hash, which the phone's browser is told to trust (it has no way to add an authority)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Kestrova test authority", "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.pem")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={host}",
            "-keyout", f"{folder}/relay.key", "-out", f"{folder}/relay.csr")
    with open(f"{folder}/san.ext", "w") as ext:
        ext.write(f"subjectAltName=IP:{host},IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{folder}/relay.csr", "-CA", f"{folder}/ca.pem", "-CAkey", f"{folder}/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{folder}/san.ext", "-out", f"{folder}/relay.pem")
    public = subprocess.run(["openssl", "x509", "-in", f"{folder}/relay.pem", "-pubkey", "-noout"], check=True,
                            capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public, check=True,
                         capture_output=True).stdout
    import base64
    import hashlib

    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def read_key(home, seconds=60):
    """The program's key, as its QR code would hand it over (the program makes and keeps it soon after its start)."""
    import time

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for folder, _, files in os.walk(home):
            if "key" in files:
                with open(os.path.join(folder, "key")) as file:
                    key = file.read().strip()
                if re.fullmatch(r"[A-Za-z0-9_-]{43}", key):
                    return key
        time.sleep(0.2)
    raise AssertionError(f"the program kept no key in {seconds} s")


def relay_code_phone(url, code, spki):
    """A phone away from home without the key: it types the pairing code, the computer allows it, it drives."""
    with phone_browser([f"--ignore-certificate-errors-spki-list={spki}"]) as driver:
        open_page(driver, url)
        wait(driver, lambda d: status(d) == "Not paired", 60, "the page did not say it is not paired")
        assert rows(driver) == [], "tracks were shown before pairing"
        driver.find_element("id", "pair-code").send_keys(code)
        driver.find_element("id", "pair-button").click()
        wait(driver, lambda d: len(rows(d)) == 24, 120, "no tracks after Allow")
        assert len(driver.execute_script("return localStorage.getItem('kestrova-key') || ''")) == 43, "no key kept"
        driver.find_element("css selector", '#tracks li.track[data-n="5"] button.m').click()
        wait(driver, lambda d: rows(d)[4]["muted"], 30, "a command after pairing did not take effect")
        assert violations(driver) == [], f"policy violations: {violations(driver)}"
    print("the phone paired through the relay with the code and drives the demo")


def relay_phone(url, spki):
    """A phone away from home: the page from the relay, over TLS, drives the demo."""
    with phone_browser([f"--ignore-certificate-errors-spki-list={spki}"]) as driver:
        open_page(driver, url)
        wait(driver, lambda d: len(rows(d)) == 24, 120, "no tracks through the relay")
        wait(driver, lambda d: status(d) == "Connected to Logic Pro", 30)
        assert driver.execute_script("return window.isSecureContext"), "the page is no secure context"
        key = url.split("#k=")[1]
        assert "#" not in driver.current_url and key not in driver.current_url, "the key stayed in the address"
        assert driver.execute_script("return localStorage.getItem('kestrova-key')") == key, "the key was not kept"
        manifest = driver.execute_script("return fetch('manifest.json').then(r => r.json()).then(m => m.name)")
        assert manifest == "Kestrova Link", manifest
        driver.find_element("css selector", '#tracks li.track[data-n="4"] button.s').click()
        wait(driver, lambda d: rows(d)[3]["solo"], 30, "a command through the relay did not take effect")
        assert violations(driver) == [], f"policy violations: {violations(driver)}"
    print("the phone drives the demo through the relay")


def phone(url):
    """The phone: no data before pairing, all of it after Allow."""
    with phone_browser() as driver:
        open_page(driver, url)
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
        assert violations(driver) == [], f"policy violations: {violations(driver)}"
    print("the phone paired and drives the demo")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--phone":
        phone(sys.argv[2])
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--relay-phone":
        relay_phone(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) == 5 and sys.argv[1] == "--relay-code-phone":
        relay_code_phone(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    try:
        import selenium  # noqa: F401
    except ImportError:
        unavailable("python3-selenium is not installed")
    if not chromium_binary() or not shutil.which("chromedriver"):
        unavailable("chromium and chromium-driver are not installed")
    BrowserStories.binary = sys.argv[1]
    # Further arguments name stories to run (BrowserStories.test_7_...), as unittest takes them.
    result = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
