#!/usr/bin/python3
"""Headless Chromium driven over the DevTools protocol, for kxserve's HLS player pages.

  browser.py watch URL --advance S --timeout T [--max-latency MS] [--screenshot OUT.png]
                       [--json OUT.json] [--chromium PATH]

Opens URL (a player page: it keeps window.kxState = {engine, playing, currentTime, latency,
errors, recovered}) in a fresh headless Chromium and reads window.kxState every 200 ms. Succeeds (exit 0)
once currentTime advanced by at least S seconds from where it first played, with no error
recorded by the page (and no uncaught exception in it), and, with --max-latency, the latency
of each of the last samples (the last 2 s) under MS milliseconds. Then takes the screenshot.
Exits 1 on an error in the page or when the time T ran out first, 2 when Chromium could not be
run. Prints a JSON summary either way: ok, reason, engine, firstTime, lastTime, advanced,
maxLatency (of the last samples), errors, recovered (what the player reported and got past by
itself: not a failure), samples.

Chromium runs with --remote-debugging-pipe (it reads commands on fd 3 and writes on fd 4,
each message JSON ended by a NUL byte) in a process group of its own with a temporary
profile; both are gone when this program ends, also on a timeout or an exception.
Standard library only.
"""

import argparse
import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
POLL = 0.2
LATENCY_WINDOW = 10  # samples of the last 2 s that --max-latency judges


class BrowserError(Exception):
    pass


class Chromium:
    """One Chromium process and its DevTools pipe."""

    def __init__(self, program):
        self.profile = tempfile.mkdtemp(prefix="kx-chromium.")
        self.proc = None
        self.next_id = 0
        self.buffer = b""
        self.events = []
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()

        def child_fds():
            # The pipe ends go to fds 3 and 4 through copies above them, so that neither
            # overwrites the other whatever numbers os.pipe() chose.
            high_r = fcntl.fcntl(to_r, fcntl.F_DUPFD, 10)
            high_w = fcntl.fcntl(from_w, fcntl.F_DUPFD, 10)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        args = [
            program,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--autoplay-policy=no-user-gesture-required",
            "--window-size=1280,720",
            "--remote-debugging-pipe",
            "--user-data-dir=" + self.profile,
            "about:blank",
        ]
        try:
            self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
            self.proc = subprocess.Popen(
                args,
                stdin=subprocess.DEVNULL,
                stdout=self.log,
                stderr=self.log,
                pass_fds=(3, 4),
                preexec_fn=child_fds,
                start_new_session=True,
            )
        except BaseException:
            for fd in (to_r, to_w, from_r, from_w):
                os.close(fd)
            self.close()
            raise
        os.close(to_r)
        os.close(from_w)
        self.write_fd = to_w
        self.read_fd = from_r

    def close(self):
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.proc = None
        for name in ("write_fd", "read_fd"):
            fd = getattr(self, name, None)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)
        if getattr(self, "log", None) is not None:
            self.log.close()
            self.log = None
        shutil.rmtree(self.profile, ignore_errors=True)

    def log_tail(self, lines=20):
        try:
            with open(os.path.join(self.profile, "chromium.log"), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode("utf-8", "replace")
        except OSError:
            return ""

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from Chromium in time")
            ready, _, _ = select.select([self.read_fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.read_fd, 1 << 16)
            if not chunk:
                raise BrowserError("Chromium closed its DevTools pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=10.0):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.write_fd, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise BrowserError("%s: %s" % (method, reply["error"].get("message", reply["error"])))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def take_events(self):
        events, self.events = self.events, []
        return events


def exceptions_of(events):
    out = []
    for e in events:
        if e.get("method") == "Runtime.exceptionThrown":
            details = e["params"]["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text", "")
            out.append({"kind": "exception", "detail": text.splitlines()[0] if text else "", "fatal": True})
    return out


def watch(args):
    summary = {
        "ok": False,
        "reason": "",
        "url": args.url,
        "engine": None,
        "firstTime": None,
        "lastTime": None,
        "advanced": 0.0,
        "maxLatency": None,
        "errors": [],
        "recovered": [],
        "samples": 0,
    }
    latencies = []
    page_errors = []
    exceptions = []
    browser = None
    try:
        browser = Chromium(args.chromium)
        target = browser.call("Target.createTarget", {"url": "about:blank"}, timeout=30.0)["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Runtime.enable", session=session)
        browser.call("Page.enable", session=session)
        browser.call("Page.navigate", {"url": args.url}, session=session)
        deadline = time.monotonic() + args.timeout
        while True:
            result = browser.call(
                "Runtime.evaluate",
                {"expression": "window.kxState ? JSON.parse(JSON.stringify(window.kxState)) : null", "returnByValue": True},
                session=session,
            )
            exceptions += exceptions_of(browser.take_events())
            state = result.get("result", {}).get("value")
            if state is not None:
                summary["samples"] += 1
                summary["engine"] = state.get("engine")
                page_errors = list(state.get("errors") or [])
                summary["recovered"] = list(state.get("recovered") or [])
                now = state.get("currentTime")
                if state.get("playing") and summary["firstTime"] is None:
                    summary["firstTime"] = now
                if summary["firstTime"] is not None:
                    summary["lastTime"] = now
                    summary["advanced"] = now - summary["firstTime"]
                latency = state.get("latency")
                latencies = (latencies + [latency])[-LATENCY_WINDOW:]
                known = [x for x in latencies if x is not None]
                summary["maxLatency"] = round(max(known), 1) if known else None
            summary["errors"] = page_errors + exceptions
            if summary["errors"]:
                summary["reason"] = "the page recorded an error"
                break
            advanced = summary["firstTime"] is not None and summary["advanced"] >= args.advance
            latency_ok = args.max_latency is None or (
                len(latencies) == LATENCY_WINDOW
                and all(x is not None and x < args.max_latency for x in latencies)
            )
            if advanced and latency_ok:
                summary["ok"] = True
                break
            if time.monotonic() >= deadline:
                if not advanced:
                    summary["reason"] = "timeout: advanced %.3f s of %.3f s" % (summary["advanced"], args.advance)
                else:
                    summary["reason"] = "timeout: latency of the last samples not under %g ms" % args.max_latency
                break
            time.sleep(POLL)
        if summary["ok"] and args.screenshot:
            shot = browser.call("Page.captureScreenshot", {"format": "png"}, session=session, timeout=30.0)
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            summary["screenshot"] = args.screenshot
    except (BrowserError, OSError, KeyError, ValueError) as e:
        summary["reason"] = "browser: %s" % e
        if browser is not None:
            summary["chromiumLog"] = browser.log_tail()
        summary["ok"] = False
        summary["browserFailed"] = True
    finally:
        if browser is not None:
            browser.close()
    text = json.dumps(summary, indent=1)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")
    if summary.get("browserFailed"):
        return 2
    return 0 if summary["ok"] else 1


def main(argv):
    ap = argparse.ArgumentParser(description="Watches a kxserve player page in headless Chromium.")
    sub = ap.add_subparsers(dest="command", required=True)
    w = sub.add_parser("watch")
    w.add_argument("url")
    w.add_argument("--advance", type=float, required=True, help="seconds the stream time must advance")
    w.add_argument("--timeout", type=float, required=True, help="seconds to wait in all")
    w.add_argument("--max-latency", type=float, help="ms the latency of the last samples must stay under")
    w.add_argument("--screenshot", help="PNG of the page after success")
    w.add_argument("--json", help="write the summary here too")
    w.add_argument("--chromium", default=CHROMIUM)
    args = ap.parse_args(argv)
    # A SIGTERM (a test's or make's stop) ends through the finally blocks: Chromium and its
    # profile do not outlive this program.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return watch(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
