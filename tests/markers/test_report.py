"""Tests of `make report`'s driver (tools/report/vexo_report.py) on the real
model: the report directory, its page and its tables against the markers."""

import html.parser
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(TOP, "build", "vexo-sim")
ELF = os.path.join(TOP, "build", "sh.elf")
DRIVER = os.path.join(TOP, "tools", "report", "vexo_report.py")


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
class Report(unittest.TestCase):
    def report(self, out, *flags):
        done = subprocess.run(
            [sys.executable, DRIVER, "--sim", SIM, "--shell", ELF, "--out", out, "--seeds", "2,7", *flags], capture_output=True, text=True
        )
        return done.returncode, done.stderr

    def test_report_directory(self):
        with tempfile.TemporaryDirectory() as out:
            status, err = self.report(out)
            self.assertEqual(status, 0, err)
            self.assertEqual(sorted(os.listdir(out)), ["detbench.svg", "index.html", "junit.xml", "logs", "markers.json"])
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
            svg = ET.parse(os.path.join(out, "detbench.svg")).getroot()
            ids = [g.get("id") for g in svg.iter("{http://www.w3.org/2000/svg}g") if (g.get("id") or "").startswith("series-")]
            self.assertEqual(len(ids), 10)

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


if __name__ == "__main__":
    unittest.main()
