"""Loads a report page in headless Chromium and checks it the way a reader
sees it: every resource the page loads (the chart's image, any style or
script) arrives, every image has a size, every local link names a file
that exists, no script error is raised; then a screenshot of the whole
page is written.

Chromium is driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: the browser reads commands on its descriptor 3
and writes replies and events on 4, each a JSON text ended by a NUL byte),
so nothing listens on a port and nothing beyond the standard library is
needed. Every wait has a deadline; the browser is ended on every way out.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

# Long enough for a cold start of Chromium on a loaded machine; a page of
# local files loads in well under a second after that.
DEADLINE = 60
# Without these Chromium reaches for the network at start (updates, sync,
# field trials); on a closed network each attempt is a refused connection.
FLAGS = (
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--disable-quic",
    "--hide-scrollbars",
    "--remote-debugging-pipe",
)


class BrowserError(Exception):
    pass


class PageError(BrowserError):
    """The browser ran and could not open the page itself."""


class ScreenshotError(Exception):
    """The screenshot could not be written (an OSError, as error)."""

    def __init__(self, error):
        super().__init__(error.strerror)
        self.error = error


def find_chromium(name):
    """The browser's path: name as given if it has a slash, else on PATH."""
    path = name if os.sep in name else shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        raise BrowserError(f"{name}: no such browser (Debian: apt-get install chromium)")
    return path


class _Pipe:
    """The protocol over the two pipes: commands with ids, their replies,
    and the events that come between, kept in order."""

    def __init__(self, to_browser, from_browser, deadline):
        self.to_browser, self.from_browser, self.deadline = to_browser, from_browser, deadline
        self.buffer = b""
        self.events = []
        self.next_id = 0

    def _message(self, waiting_for):
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise BrowserError(f"no answer from chromium within {DEADLINE} s, waiting for {waiting_for}")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            data = os.read(self.from_browser, 65536)
            if not data:
                raise BrowserError(f"chromium closed its pipe, waiting for {waiting_for}")
            self.buffer += data
        text, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(text)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        try:
            while data:
                data = data[os.write(self.to_browser, data) :]
        except OSError as e:
            raise BrowserError(f"chromium no longer reads its pipe ({e.strerror}), sending {method}") from None
        while True:
            reply = self._message(method)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error'].get('message')}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_event(self, method):
        for i, event in enumerate(self.events):
            if event["method"] == method:
                return self.events.pop(i)
        while True:
            event = self._message(method)
            if event.get("method") == method:
                return event
            if "method" in event:
                self.events.append(event)


def _above_4(fd):
    """fd moved to a number of 5 or more."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 5)
    os.close(fd)
    return moved


# What the page holds, gathered in the page itself once it has loaded.
_INVENTORY = """JSON.stringify({
  images: Array.from(document.images).map(i => ({src: i.currentSrc || i.src, complete: i.complete,
    width: i.naturalWidth, height: i.naturalHeight})),
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  height: Math.ceil(document.documentElement.scrollHeight)
})"""


def check_page(page, screenshot, chromium="chromium", width=1280):
    """Loads page (a local HTML file) in headless Chromium and writes a PNG
    screenshot of the whole page to screenshot. Returns a list of problems,
    empty when the page loaded whole; raises BrowserError when the browser
    cannot be run or does not answer in time."""
    browser = find_chromium(chromium)
    url = "file://" + urllib.parse.quote(os.path.abspath(page))
    problems = []
    # The profile, and the browser's own TMPDIR, under /tmp: chromium binds
    # a unix socket there, whose path holds at most 107 bytes, whatever the
    # user's TMPDIR is.
    with tempfile.TemporaryDirectory(prefix="vexo-chromium-", dir="/tmp") as profile:
        command = [browser, *FLAGS, f"--user-data-dir={profile}", f"--window-size={width},800"]
        # Chromium will not start as root with its sandbox on; the flag is
        # given only then, since it turns the sandbox off.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.append("--no-sandbox")
        command.append("about:blank")
        commands_r, commands_w = os.pipe()
        replies_r, replies_w = os.pipe()

        # The browser wants its pipe ends at 3 and 4. A shell puts them
        # there: Python code between fork and exec (preexec_fn) is not
        # safe, since a collection there may close a descriptor that an
        # object of this process still names. The ends are first moved to
        # 5 or above, so that no redirection overwrites the other's source.
        # bash, not sh: a process with many descriptors open (make bench)
        # gets ends above 9, which dash's redirections cannot name.
        commands_r, replies_w = _above_4(commands_r), _above_4(replies_w)
        moves = f"3<&{commands_r} 4>&{replies_w} {commands_r}<&- {replies_w}>&-"
        command = ["/bin/bash", "-c", 'exec "$@" ' + moves, "bash", *command]

        log = open(os.path.join(profile, "stderr.log"), "wb")
        try:
            # A session of its own: the browser's helper processes are ended
            # with it, by its group, if it must be killed.
            proc = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                pass_fds=(commands_r, replies_w),
                start_new_session=True,
                env={**os.environ, "TMPDIR": profile},
            )
        except OSError as e:
            log.close()
            os.close(commands_w)
            os.close(replies_r)
            raise BrowserError(f"{browser}: {e.strerror}") from None
        finally:
            os.close(commands_r)
            os.close(replies_w)
        try:
            pipe = _Pipe(commands_w, replies_r, time.monotonic() + DEADLINE)
            target = pipe.call("Target.createTarget", url="about:blank")["targetId"]
            session = pipe.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            for domain in ("Page", "Network", "Runtime", "Log"):
                pipe.call(f"{domain}.enable", session)
            pipe.call("Emulation.setDeviceMetricsOverride", session, width=width, height=800, deviceScaleFactor=1, mobile=False)
            navigated = pipe.call("Page.navigate", session, url=url)
            if navigated.get("errorText"):
                raise PageError(f"{page}: {navigated['errorText']}")
            pipe.wait_event("Page.loadEventFired")

            requests = {}
            for event in pipe.events:
                params, method = event.get("params", {}), event["method"]
                if method == "Network.requestWillBeSent":
                    requests[params["requestId"]] = params["request"]["url"]
                elif method == "Network.loadingFailed":
                    where = requests.get(params["requestId"], "a resource")
                    problems.append(f"{where}: failed to load: {params.get('errorText')}")
                elif method == "Network.responseReceived":
                    status = params["response"].get("status", 0)
                    if status >= 400:
                        problems.append(f"{params['response']['url']}: status {status}")
                elif method == "Runtime.exceptionThrown":
                    problems.append(f"script error: {params['exceptionDetails'].get('text')}")
                elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                    problems.append(f"console: {params['entry'].get('text')}")

            found = pipe.call("Runtime.evaluate", session, expression=_INVENTORY, returnByValue=True)
            inventory = json.loads(found["result"]["value"])
            for image in inventory["images"]:
                if not image["complete"] or not image["width"] or not image["height"]:
                    problems.append(f"{image['src']}: image did not load")
            for link in inventory["links"]:
                parsed = urllib.parse.urlsplit(link)
                if parsed.scheme == "file" and not os.path.exists(urllib.parse.unquote(parsed.path)):
                    problems.append(f"{link}: links to no file")

            # The whole page, not the first screen of it.
            height = max(800, min(int(inventory["height"]), 16384))
            pipe.call("Emulation.setDeviceMetricsOverride", session, width=width, height=height, deviceScaleFactor=1, mobile=False)
            shot = pipe.call("Page.captureScreenshot", session, format="png")
            try:
                with open(screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
            except OSError as e:
                raise ScreenshotError(e) from None
            try:
                pipe.call("Browser.close")
            except BrowserError:
                pass  # it may close its pipe before it answers
        except PageError:
            raise
        except BrowserError as e:
            # The browser stopped answering: what it said may tell why.
            try:
                proc.wait(timeout=5)  # its last words come as it ends
            except subprocess.TimeoutExpired:
                pass
            log.flush()
            with open(log.name, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace").strip()
            raise BrowserError(f"{e}" + (f"\nchromium's last words:\n{tail}" if tail else "")) from None
        finally:
            os.close(commands_w)
            os.close(replies_r)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            except BaseException:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                raise
            log.close()
    return problems
