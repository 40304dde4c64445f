#!/usr/bin/env python3
"""The real window read as a screen reader reads it, over AT-SPI.

In each state a listener meets (stopped, playing with a song, timer running, session complete, catalog
failed, and a catalog of hostile titles) every text the page shows must be reachable in the accessibility tree: as an
object's text, name or description, or a slider's value. Pressing PLAY, START and choosing a song
must be announced through a polite live region, and the running countdown must not be. A catalog
of hostile titles (markup, a NUL, right-to-left overrides) must reach the song cards' accessible
names whole and literal. The controls are worked through their accessibility actions, as a screen
reader user works them; the page is read through the program's script reader only to learn what it
shows.

The caller provides the display (X11 or Wayland), the session bus with the accessibility bus, and
the sound server. Everything is logged to the artifact folder.

  accessibility_test.py PROGRAM CATALOG_SERVER CATALOG_DIR ARTIFACTS [session]
"""

import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

import pyatspi
from gi.repository import GLib

PROGRAM, CATALOG_SERVER, CATALOG_DIR, ARTIFACTS = sys.argv[1:5]
# "session": the listening session alone (the run under Wayland, where the display is what is
# tested); otherwise every state.
SCOPE = sys.argv[5] if len(sys.argv) > 5 else "all"
PORT = 8443  # the address the program is built for

failures = []
log_file = None
ANNOUNCEMENTS = None
STARTED = time.monotonic()


def log(text):
    print(text, flush=True)
    log_file.write(text + "\n")
    log_file.flush()


def check(ok, what):
    if not ok:
        failures.append(what)
        log("FAIL: " + what)
    return ok


# ---- text as a screen reader compares it ---------------------------------------------------------


def accessible_form(text):
    """Control characters as the program puts them into accessible names (see display_text)."""
    out = []
    for c in text:
        o = ord(c)
        if 0x09 <= o <= 0x0D:
            out.append(" ")
        elif o < 0x20:
            out.append(chr(0x2400 + o))
        elif o == 0x7F:
            out.append("\u2421")
        elif 0x80 <= o <= 0x9F:
            out.append("\ufffd")
        else:
            out.append(c)
    return "".join(out)


def spaced(text):
    """White space runs as one space, as accessible names and screen readers fold them."""
    return re.sub(r"\s+", " ", text.replace("\ufffc", " ")).strip()


def folded(text):
    """Spaced and without case (the stylesheet capitalises some texts, and the tree carries them
    as rendered); clocks as a pattern, since the countdown and the deck clock tick between reading
    the page and reading the tree."""
    return re.sub(r"\d{2,}:\d{2}", "mm:ss", spaced(text).casefold())


# ---- the program and its catalog -----------------------------------------------------------------


class Program:
    """The program with its page's script reader on standard streams."""

    def __init__(self, name, args=()):
        self.name = name
        self.err = open(os.path.join(ARTIFACTS, name + "-stderr.log"), "wb")
        self.proc = subprocess.Popen(
            [PROGRAM, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def evaluate(self, script, timeout=10):
        self.proc.stdin.write((script + "\n").encode())
        self.proc.stdin.flush()
        line = self.lines.get(timeout=timeout)
        if line is None or not line.startswith("="):
            raise RuntimeError(f"script failed: {line!r}")
        return line[1:]

    def wait_for(self, script, want, timeout=20):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.evaluate(script)
            if value == want:
                return value
            pump(0.1)
        return value

    def close(self):
        # The end of standard input closes the window.
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        return self.proc.returncode


class PortTaken(Exception):
    """Another program took the catalog's address meanwhile: this run cannot go on."""


class Catalog:
    def __init__(self, root):
        self.proc = subprocess.Popen(
            [CATALOG_SERVER, "--root", root, "--cert", os.path.join(CATALOG_DIR, "tls/server.pem"),
             "--key", os.path.join(CATALOG_DIR, "tls/server-key.pem"), "--port", str(PORT)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.proc.stdout.readline().decode()
        if "already in use" in line:
            raise PortTaken(line.strip())
        if not line.startswith("Serving"):
            raise RuntimeError("the catalog service did not start: " + line)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


HOSTILE_TITLES = [
    ("<b>Bold</b> &amp; <script>alert(1)</script>", "Markup Artist"),
    ("Null\x00Byte Song", "Cut\x00Short"),
    ("\u202egnp.exe\u202c mixtape \u2067\u05e9\u05dc\u05d5\u05dd\u2069", "\u202bRTL\u202c Artist"),
    ("Bell\x07 Tab\t Escape\x1b", "Plain Artist"),
]


def hostile_catalog(folder):
    """A catalog folder whose songs carry hostile titles, with audio from the demo catalog."""
    os.makedirs(os.path.join(folder, "songs"), exist_ok=True)
    demo = os.path.join(CATALOG_DIR, "demo")
    with open(os.path.join(demo, "catalog.tsv"), encoding="utf-8") as f:
        first = next(l for l in f if l.strip() and not l.startswith("#")).rstrip("\n").split("\t")
    song_file = first[5]
    shutil.copy(os.path.join(demo, "songs", song_file), os.path.join(folder, "songs", song_file))
    with open(os.path.join(folder, "catalog.tsv"), "w", encoding="utf-8", newline="\n") as f:
        for i, (title, artist) in enumerate(HOSTILE_TITLES):
            # The manifest is tab-separated: a tab in a title travels as the JSON escape the server
            # writes for every control character.
            fields = [str(700 + i), title.replace("\t", "\x0b"), artist, "lofi", "60", song_file]
            f.write("\t".join(fields) + "\n")
    return [(t.replace("\t", "\x0b"), a) for t, a in HOSTILE_TITLES]


# ---- the accessibility tree ----------------------------------------------------------------------


def pump(seconds):
    """Lets AT-SPI deliver its events for a while."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def application(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            except Exception:
                pass
        pump(0.2)
    return None


def document_of(app, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = pyatspi.findDescendant(app, lambda o: o.getRole() == pyatspi.ROLE_DOCUMENT_WEB)
        if found is not None:
            return found
        pump(0.2)
    return None


def attributes(obj):
    try:
        return dict(a.split(":", 1) for a in obj.getAttributes() if ":" in a)
    except Exception:
        return {}


def text_of(obj):
    try:
        t = obj.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return None
    except Exception:
        return None


def reachable(root):
    """Every string a screen reader can reach under `root`: texts (embedded children appear as
    objects of their own), names, descriptions and slider values; and the objects themselves."""
    strings, objects = [], []

    def walk(obj, depth):
        if obj is None or depth > 60:
            return
        objects.append(obj)
        for s in (obj.name, obj.description, text_of(obj)):
            if s:
                strings.append(s)
        try:
            value = obj.queryValue()
            strings.append(str(int(round(value.currentValue))))
        except Exception:
            pass
        for i in range(obj.childCount):
            walk(obj.getChildAtIndex(i), depth + 1)

    walk(root, 0)
    return strings, objects


def button(root, name, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = pyatspi.findDescendant(
            root,
            lambda o: o.getRole() in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON)
            and o.name == name)
        if found is not None:
            return found
        pump(0.1)
    return None


def press(root, name):
    """Works a control through its accessibility action, as a screen reader does."""
    log(f"   {time.monotonic() - STARTED:6.1f} s: pressing {name}")
    b = button(root, name)
    if not check(b is not None, f"no button named {name!r} in the tree"):
        return False
    action = b.queryAction()
    return check(action.nActions > 0 and action.doAction(0), f"{name!r} could not be pressed")


# What the page shows: every text node with a box on screen, outside aria-hidden parts.
VISIBLE_TEXTS = (
    "JSON.stringify((() => { const out = []; "
    "const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT); "
    "for (let n; (n = w.nextNode());) { "
    "if (!n.data.trim()) continue; const e = n.parentElement; "
    "if (e.closest('[aria-hidden=\"true\"]')) continue; "
    "if (getComputedStyle(e).visibility !== 'visible') continue; "
    "const r = document.createRange(); r.selectNodeContents(n); "
    "const b = r.getBoundingClientRect(); if (b.width === 0 || b.height === 0) continue; "
    "out.push(n.data); } return out; })())"
)


def check_state(program, doc, state):
    """Every visible text of the page is reachable in the tree; the tree is kept as an artifact."""
    shown = json.loads(program.evaluate(VISIBLE_TEXTS))
    strings, objects = reachable(doc)
    haystack = [folded(s) for s in strings]
    missing = [t for t in shown if not any(folded(accessible_form(t)) in h for h in haystack)]
    with open(os.path.join(ARTIFACTS, f"tree-{state}.txt"), "w", encoding="utf-8") as f:
        f.write(f"shown: {json.dumps(shown, ensure_ascii=False)}\n\n")
        for obj in objects:
            f.write(
                f"{obj.getRoleName()} name={obj.name!r} description={obj.description!r} "
                f"text={text_of(obj)!r} live={attributes(obj).get('live', '')}\n")
    log(f"{state}: {len(shown)} texts shown, {len(objects)} objects in the tree "
        f"({time.monotonic() - STARTED:.1f} s)")
    check(len(shown) > 20, f"{state}: the page shows only {len(shown)} texts")
    check(not missing, f"{state}: shown but not in the accessibility tree: {missing!r}")
    return shown, strings


# ---- live region events --------------------------------------------------------------------------


class Announcements:
    """Text and children changes inside live regions, as a screen reader receives them."""

    def __init__(self):
        self.events = []
        pyatspi.Registry.registerEventListener(
            self._on, "object:text-changed:insert", "object:children-changed:add",
            "object:children-changed:remove", "object:text-changed:delete")

    def _on(self, event):
        try:
            attrs = attributes(event.source)
            live = attrs.get("container-live", "")
            if live in ("", "off"):
                return
            data = event.any_data
            if isinstance(data, str):
                text = data
            elif data is not None and event.type.endswith("add"):
                text = text_of(data) or data.name or ""
            else:
                text = ""  # a removed object is gone: asking it only waits for the time-out
            record = {"type": event.type, "live": live, "role": event.source.getRoleName(),
                      "text": text, "region": text_of(event.source) or "", "at": time.monotonic()}
            self.events.append(record)
        except Exception as e:  # a source gone by the time the event arrives
            self.events.append({"type": event.type, "error": str(e), "at": time.monotonic()})

    def since(self, moment):
        return [e for e in self.events if e["at"] >= moment and "error" not in e]

    def wait(self, moment, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in self.since(moment) if predicate(e)]
            if found:
                return found
            pump(0.05)
        return []

    def save(self, name):
        with open(os.path.join(ARTIFACTS, name), "w", encoding="utf-8") as f:
            for e in self.events:
                f.write(json.dumps(e, ensure_ascii=False) + "\n")


def mentions(event, words):
    text = folded(event["text"] + " " + event["region"])
    return all(folded(w) in text for w in words)


def announced_once(moment, words):
    """What changed is announced once: one object carrying it arrives in the live regions."""
    pump(1)
    arrived = [e for e in ANNOUNCEMENTS.since(moment)
               if e["type"].endswith("add") and folded(words) in folded(e["text"])]
    check(len(arrived) == 1, f"{words} arrived {len(arrived)} times in the live regions")


# ---- the states ----------------------------------------------------------------------------------


def listening_session(announcements):
    """Stopped, playing with a song, timer running: one program, the demo catalog."""
    catalog = Catalog(os.path.join(CATALOG_DIR, "demo"))
    program = Program("session")
    try:
        app = application(program.proc.pid)
        if not check(app is not None, "the program never appeared on the accessibility bus"):
            return
        doc = document_of(app)
        if not check(doc is not None, "no web document in the window's tree"):
            return
        loaded = program.wait_for(
            "String(document.querySelectorAll('.track-card').length > 0 && "
            "!document.querySelector('.catalog-status'))", "true")
        check(loaded == "true", "the song list did not arrive")
        check_state(program, doc, "stopped")

        moment = time.monotonic()
        press(doc, "Play")
        found = announcements.wait(moment, lambda e: mentions(e, ["TAPE RUNNING"]))
        check(bool(found), "PLAY was not announced: no live region said TAPE RUNNING")
        check(all(e["live"] == "polite" for e in found), f"PLAY announced impolitely: {found}")
        announced_once(moment, "TAPE RUNNING")

        moment = time.monotonic()
        press(doc, "Select song Rainy Window, Tape Ghost")
        added = lambda words: lambda e: e["type"].endswith("add") and mentions(e, words)
        check(bool(announcements.wait(moment, added(["Rainy Window"]))),
              "choosing a song did not announce it")
        ready = program.wait_for("String(!document.querySelector('.track-loading'))", "true")
        check(ready == "true", "the song never finished loading")
        # The loading line comes into the live region after the song's title and leaves it when
        # the song is ready, and the region is read again without it. The local catalog serves a
        # song within a tenth of a second, often before the event is read: the line's own text
        # is then gone with it, and only its arrival and departure are seen.
        title = announcements.wait(moment, added(["Rainy Window"]), 1)
        after = title[0]["at"] if title else moment
        line = announcements.wait(
            after, lambda e: e["type"].endswith("add") and e["at"] > after
            and (e["text"] == "" or mentions(e, ["LOADING AUDIO\u2026"])), 1)
        check(bool(line), "choosing a song did not announce that it is loading")
        if line:
            found = announcements.wait(
                line[0]["at"], lambda e: e["type"].endswith("remove") and e["at"] > line[0]["at"], 5)
            check(bool(found), "the end of the song's loading was not announced")
        pump(0.5)
        check_state(program, doc, "playing-song")

        # STOP, announced as PLAY was; the timer then runs on a quiet deck, whose still reels leave
        # a loaded machine's web process free to answer.
        moment = time.monotonic()
        press(doc, "Stop")
        found = announcements.wait(moment, lambda e: mentions(e, ["TAPE STOPPED"]))
        check(bool(found), "STOP was not announced: no live region said TAPE STOPPED")

        moment = time.monotonic()
        press(doc, "25")
        press(doc, "START")
        found = announcements.wait(moment, lambda e: mentions(e, ["AUTO STOP ENABLED"]))
        check(bool(found), "START was not announced: no live region said AUTO STOP ENABLED")
        announced_once(moment, "AUTO STOP ENABLED")
        running = program.wait_for(
            "String(/^2[45]:[0-5][0-9]$/.test(document.querySelector('.timer-countdown')"
            "?.textContent ?? ''))", "true")
        check(running == "true", "the countdown does not run")
        # Three ticks of the countdown: none of them may be announced.
        moment = time.monotonic()
        pump(3.2)
        ticking = [e for e in announcements.since(moment)
                   if re.search(r"\d\d:\d\d", e["text"] + e["region"])]
        check(not ticking, f"the countdown was announced: {ticking[:3]}")
        check_state(program, doc, "timer-running")
    finally:
        status = program.close()
        catalog.close()
        check(status == 0, f"the program ended with status {status}")


def session_complete():
    """A sleep timer run out: the program's timers at a hundred times real speed, so the 25
    minutes pass in 15 s. The deck has no catalog here, which changes nothing of the timer."""
    program = Program("complete", ["--clock-rate=100"])
    try:
        app = application(program.proc.pid)
        if not check(app is not None, "the program never appeared on the accessibility bus"):
            return
        doc = document_of(app)
        if not check(doc is not None, "no web document in the window's tree"):
            return
        moment = time.monotonic()
        press(doc, "25")
        press(doc, "START")
        found = announcements_wait(moment, ["AUTO STOP ENABLED"], 10)
        check(bool(found), "START was not announced: no live region said AUTO STOP ENABLED")
        done = program.wait_for(
            "String(document.querySelector('.timer-message')?.textContent ?? '')",
            "SESSION COMPLETE", 60)
        check(done == "SESSION COMPLETE", f"the timer did not run out: the message is {done!r}")
        found = announcements_wait(moment, ["SESSION COMPLETE"], 10)
        check(bool(found), "the timer's end was not announced: no live region said SESSION COMPLETE")
        check(all(e["live"] == "polite" for e in found), f"the end announced impolitely: {found}")
        pump(0.5)
        check_state(program, doc, "session-complete")
    finally:
        status = program.close()
        check(status == 0, f"the program ended with status {status}")


def announcements_wait(moment, words, timeout):
    return ANNOUNCEMENTS.wait(moment, lambda e: mentions(e, words), timeout)


def catalog_failed():
    """No catalog service at all: the song panel's message and RETRY."""
    program = Program("failed")
    try:
        app = application(program.proc.pid)
        if not check(app is not None, "the program never appeared on the accessibility bus"):
            return
        doc = document_of(app)
        failed = program.wait_for("String(!!document.querySelector('.catalog-status--error'))",
                                  "true")
        check(failed == "true", "the catalog did not fail")
        alert = pyatspi.findDescendant(doc, lambda o: o.getRole() == pyatspi.ROLE_NOTIFICATION)
        check(alert is not None and attributes(alert).get("live") == "assertive",
              "the catalog's message is not an alert")
        check_state(program, doc, "catalog-failed")
    finally:
        status = program.close()
        check(status == 0, f"the program ended with status {status}")


def hostile_titles():
    """Titles with markup, a NUL and bidirectional overrides reach the cards' names whole."""
    folder = os.path.join(ARTIFACTS, "hostile-catalog")
    songs = hostile_catalog(folder)
    catalog = Catalog(folder)
    program = Program("hostile")
    try:
        app = application(program.proc.pid)
        if not check(app is not None, "the program never appeared on the accessibility bus"):
            return
        doc = document_of(app)
        listed = program.wait_for(
            f"String(document.querySelectorAll('.track-card').length === {len(songs)})", "true")
        check(listed == "true", "the hostile catalog was not listed")
        titles = json.loads(program.evaluate(
            "JSON.stringify([...document.querySelectorAll('.track-card__title')]"
            ".map(e => e.textContent))"))
        check(titles == [t for t, _ in songs],
              f"the page does not show the titles literally: {titles!r}")
        names = [b.name for b in pyatspi.findAllDescendants(
            doc, lambda o: o.getRole() == pyatspi.ROLE_TOGGLE_BUTTON
            and o.name.startswith("Select song "))]
        for title, artist in songs:
            want = spaced(f"Select song {accessible_form(title)}, {accessible_form(artist)}")
            check(want in [spaced(n) for n in names],
                  f"no card named {want!r}; the names are {names!r}")
        with open(os.path.join(ARTIFACTS, "hostile-names.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(json.dumps(n, ensure_ascii=False) for n in names) + "\n")
        check_state(program, doc, "hostile-catalog")
    finally:
        status = program.close()
        catalog.close()
        check(status == 0, f"the program ended with status {status}")


def main():
    # A loaded machine answers slowly: wait up to twenty seconds for each call into the program's
    # tree (libatspi's own default gives up much sooner).
    pyatspi.setTimeout(20000, 60000)
    global log_file
    os.makedirs(ARTIFACTS, exist_ok=True)
    log_file = open(os.path.join(ARTIFACTS, "log.txt"), "w", encoding="utf-8")
    global ANNOUNCEMENTS
    announcements = ANNOUNCEMENTS = Announcements()
    steps = [("listening session", lambda: listening_session(announcements))]
    if SCOPE != "session":
        steps += [("session complete", session_complete), ("catalog failed", catalog_failed),
                  ("hostile titles", hostile_titles)]
    for name, step in steps:
        log(f"-- {name}")
        try:
            step()
        except PortTaken as e:
            log(f"SKIPPED: {e}; the program under test talks to the catalog there")
            return 77
        except Exception as e:
            check(False, f"{name}: {type(e).__name__}: {e}")
    announcements.save("announcements.jsonl")
    log("accessibility checks passed" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
