"""Tests of `make report`'s driver (tools/report/vexo_report.py) on the real
model: the report directory, its page and its tables against the markers."""

import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(TOP, "build", "vexo-sim")
ELF = os.path.join(TOP, "build", "sh.elf")
DRIVER = os.path.join(TOP, "tools", "report", "vexo_report.py")
sys.path.insert(0, os.path.join(TOP, "tools", "report"))
import browser_check  # noqa: E402

# make test-markers names the browser it installed; run by hand, the one on PATH.
CHROMIUM = os.environ.get("VEXO_CHROMIUM", "chromium")
HAVE_CHROMIUM = bool(shutil.which(CHROMIUM))
NO_CHROMIUM = f"{CHROMIUM} is not installed (make test-markers installs Debian's chromium)"


def png_size(path):
    """The width and height a PNG file declares (its IHDR chunk)."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


class Page(html.parser.HTMLParser):
    """The images and the table rows (as lists of cell texts) of a page."""

    def __init__(self):
        super().__init__()
        self.images, self.tables, self._cell = [], [], None

    def handle_starttag(self, tag, attrs):
        if tag == "img":
            self.images.append(dict(attrs)["src"])
        elif tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self._cell = ""

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.tables[-1][-1].append(self._cell)
            self._cell = None


def has_matplotlib():
    return subprocess.run([sys.executable, "-c", "import matplotlib"], capture_output=True).returncode == 0


@unittest.skipUnless(os.path.exists(SIM) and os.path.exists(ELF), "the model is not built: run `make` first (build/vexo-sim, build/sh.elf)")
@unittest.skipUnless(has_matplotlib(), "python3-matplotlib is not installed (apt-get install python3-matplotlib)")
@unittest.skipUnless(HAVE_CHROMIUM, NO_CHROMIUM)
class Report(unittest.TestCase):
    def report(self, out, *flags, browser=False):
        browse = ["--browser", CHROMIUM] if browser else []
        done = subprocess.run(
            [sys.executable, DRIVER, "--sim", SIM, "--shell", ELF, "--out", out, "--seeds", "2,7", *browse, *flags],
            capture_output=True,
            text=True,
            timeout=300,
        )
        self.last_stdout = done.stdout
        return done.returncode, done.stderr

    def test_report_directory(self):
        with tempfile.TemporaryDirectory() as out:
            status, err = self.report(out, browser=True)
            self.assertEqual(status, 0, err)
            self.assertEqual(sorted(os.listdir(out)), ["detbench.svg", "index.html", "index.png", "junit.xml", "logs", "markers.json"])
            self.assertEqual(sorted(os.listdir(os.path.join(out, "logs"))), ["seed-2.log", "seed-7.log"])

            # Each log is that seed's console, byte for byte.
            session = b"detbench\ndetbench baseline\nabimem\nabiiso\nshutdown\n"
            for seed in (2, 7):
                direct = subprocess.run([SIM, "--seed", str(seed), ELF], input=session, capture_output=True, check=True).stdout
                with open(os.path.join(out, "logs", f"seed-{seed}.log"), "rb") as f:
                    self.assertEqual(f.read(), direct)

            with open(os.path.join(out, "markers.json")) as f:
                results = json.load(f)
            self.assertTrue(results["passed"])
            suites = ET.parse(os.path.join(out, "junit.xml")).getroot().findall("testsuite")
            self.assertEqual([s.get("name") for s in suites], [os.path.join(out, "logs", f"seed-{s}.log") for s in (2, 7)])
            self.assertEqual([s.get("tests") for s in suites], ["5", "5"])

            page = Page()
            with open(os.path.join(out, "index.html")) as f:
                page.feed(f.read())
            self.assertEqual(page.images, ["detbench.svg"])
            bench = page.tables[0]
            self.assertEqual(bench[0], ["run", "mode", "samples", "burst", "drop", "p99", "p99.9", "p99.99", "p99.999", "max", "verdict"])
            expected = []
            for log in results["logs"]:
                for m in log["markers"]:
                    if m["marker"] == "VEXO_DET_BENCH":
                        f = m["fields"]
                        values = [str(f[k]) for k in ("samples", "burst", "drop", "p99", "p999", "p9999", "p99999", "max")]
                        expected.append([os.path.basename(log["log"]), f["mode"], *values, "passed"])
            self.assertEqual([r[1] for r in expected], ["det", "baseline", "det", "baseline"])
            self.assertEqual(bench[1:], expected)
            cases = page.tables[1][1:]
            self.assertEqual(len(cases), 10)
            self.assertEqual({c[2] for c in cases}, {"passed"})
            # One line per run, runs of a mode with the same latencies on one.
            svg = ET.parse(os.path.join(out, "detbench.svg")).getroot()
            ids = sorted(g.get("id") for g in svg.iter("{http://www.w3.org/2000/svg}g") if (g.get("id") or "").startswith("run-"))
            distinct = {}
            for log in results["logs"]:
                for m in log["markers"]:
                    if m["marker"] == "VEXO_DET_BENCH":
                        f = m["fields"]
                        distinct.setdefault(f["mode"], set()).add(tuple(f[k] for k in ("p99", "p999", "p9999", "p99999", "max")))
            self.assertEqual(ids, sorted(f"run-{mode}-{k}" for mode, lines in distinct.items() for k in range(1, len(lines) + 1)))
            # The page as the browser showed it: the whole page, 1280 wide,
            # taller than one screen (the chart and three tables).
            width, height = png_size(os.path.join(out, "index.png"))
            self.assertEqual(width, 1280)
            self.assertGreater(height, 800)
            self.assertIn(f"vexo-report: {os.path.join(out, 'index.png')}: the page as {CHROMIUM} shows it", self.last_stdout)

    def test_failing_report_is_written(self):
        with tempfile.TemporaryDirectory() as out:
            status, err = self.report(out, "--max-p99", "det=100")
            self.assertEqual(status, 1, err)
            page = Page()
            with open(os.path.join(out, "index.html")) as f:
                page.feed(f.read())
            verdicts = [(r[1], r[-1]) for r in page.tables[0][1:]]
            self.assertEqual(
                verdicts,
                [
                    ("det", "failed: p99=294 ticks is above --max-p99 100 for det mode"),
                    ("baseline", "passed"),
                    ("det", "failed: p99=294 ticks is above --max-p99 100 for det mode"),
                    ("baseline", "passed"),
                ],
            )

    def test_usage(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(self.report(out, "--max-p99", "fast=1")[0], 2)
            self.assertEqual(self.report(os.path.join(out, "r"), "--seeds", "x")[0], 2)
            status, err = self.report(out, "--browser", os.path.join(out, "no-such-browser"))
            self.assertEqual(status, 2)
            self.assertIn("no-such-browser: no such browser", err)
            self.assertEqual(os.listdir(out), [])  # refused before any run

    def test_unwritable_output(self):
        # A report directory that cannot be made: one line, status 3.
        status, err = self.report("/dev/full")
        self.assertEqual((status, err), (3, "vexo-report: /dev/full/logs: Not a directory\n"))


@unittest.skipUnless(HAVE_CHROMIUM, NO_CHROMIUM)
class BrowserCheck(unittest.TestCase):
    """The page check on pages made to fail it, in the real browser."""

    def page(self, tmp, body):
        with open(os.path.join(tmp, "chart.svg"), "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="teal"/></svg>')
        with open(os.path.join(tmp, "data.json"), "w") as f:
            f.write("{}")
        path = os.path.join(tmp, "index.html")
        with open(path, "w") as f:
            f.write(f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>t</title></head><body>{body}</body></html>')
        return path

    def test_pages(self):
        # A page whole, then one with each fault the check finds (each fault
        # by the file it names and what it says); a start of the browser
        # costs a second, so the faults share one page.
        faults = [
            ('<img src="gone.svg" alt="g">', [("gone.svg", "failed to load"), ("gone.svg", "image did not load")]),
            ('<a href="nothing.xml">n</a>', [("nothing.xml", "links to no file")]),
            ('<link rel="stylesheet" href="missing.css">', [("missing.css", "failed to load")]),
            ("<script>undefinedFunction()</script>", [(None, "script error")]),
        ]
        rows = [
            ('<img src="chart.svg" alt="c"><a href="data.json">d</a>', []),
            ('<img src="chart.svg" alt="c">' + "".join(body for body, _ in faults), [p for _, problems in faults for p in problems]),
        ]
        for body, expected in rows:
            with self.subTest(body=body), tempfile.TemporaryDirectory() as tmp:
                shot = os.path.join(tmp, "index.png")
                problems = browser_check.check_page(self.page(tmp, body), shot, CHROMIUM)
                # The console's copy of a failed load is a second report of it.
                problems = [p for p in problems if not p.startswith("console: Failed to load resource")]
                self.assertEqual(len(problems), len(expected), problems)
                for name, what in expected:
                    prefix = "file://" + os.path.join(tmp, name) + ": " if name else ""
                    self.assertEqual(sum(p.startswith(prefix) and what in p for p in problems), 1, (name, what, problems))
                self.assertEqual(png_size(shot), (1280, 800))

    def test_many_descriptors_open(self):
        # A caller with descriptors open up past 9 (make bench has its
        # children's pipes): the browser's pipe ends are numbers of two digits.
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(12)]
        try:
            with tempfile.TemporaryDirectory() as tmp:
                shot = os.path.join(tmp, "index.png")
                problems = browser_check.check_page(self.page(tmp, '<img src="chart.svg" alt="c">'), shot, CHROMIUM)
                self.assertEqual(problems, [])
                self.assertEqual(png_size(shot), (1280, 800))
        finally:
            for fd in held:
                os.close(fd)

    def test_unreadable_page(self):
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "none.html")
            with self.assertRaises(browser_check.PageError) as raised:
                browser_check.check_page(page, os.path.join(tmp, "s.png"), CHROMIUM)
            self.assertEqual(str(raised.exception), f"{page}: net::ERR_FILE_NOT_FOUND")
            self.assertFalse(os.path.exists(os.path.join(tmp, "s.png")))


if __name__ == "__main__":
    unittest.main()
