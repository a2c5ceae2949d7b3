"""The report side on the built shell: blocks map to exactly the lines and
functions they hold, blocks of other programs are left out, and the notes
of unreachable lines are checked against the line table.

Run from the source root: /usr/bin/python3 -m unittest discover tests/coverage
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ELF = os.path.join(ROOT, "build", "sh.debug.elf")
REPORT = os.path.join(ROOT, "tools", "coverage", "report.py")
sys.path.insert(0, os.path.dirname(REPORT))
import report  # noqa: E402


def symbol(name):
    for addr, size, sym in report.function_symbols(ELF):
        if sym == name:
            return addr, size
    raise AssertionError(f"no symbol {name}")


class ReportTest(unittest.TestCase):
    def run_report(self, cov_text, notes=""):
        d = tempfile.mkdtemp()
        with open(os.path.join(d, "a.cov"), "w") as f:
            f.write(cov_text)
        with open(os.path.join(d, "notes.txt"), "w") as f:
            f.write(notes)
        out = os.path.join(d, "out")
        r = subprocess.run(["/usr/bin/python3", REPORT, "--elf", ELF, "--raw", os.path.join(d, "a.cov"),
                            "--out", out, "--root", ROOT, "--unreachable", os.path.join(d, "notes.txt"),
                            "--no-html"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            return json.load(f), r.stdout

    def header(self):
        h, base, size = report.load_segment(ELF)
        return f"vexo-coverage 1\nprogram {h:x} {base:x} {size:x}\n"

    def test_start_alone(self):
        addr, size = symbol("_start")
        # The same block under another program's name counts for nothing.
        other = f"program 1234 {addr:x} 10\n{addr:x} {size:x}\n"
        s, table = self.run_report(self.header() + f"{addr:x} {size:x}\n" + other)
        files = s["files"]
        self.assertEqual(files["start/start.cc"]["lines_reached"], files["start/start.cc"]["lines_total"])
        self.assertEqual(files["start/start.cc"]["functions_reached"], 1)
        for f, v in files.items():
            if f != "start/start.cc":
                self.assertEqual((f, v["lines_reached"], v["functions_reached"]), (f, 0, 0))
        self.assertEqual(s["blocks"], 1)
        self.assertEqual(s["other_program_blocks"], 1)
        self.assertIn("start/start.cc", table)
        self.assertEqual(s["lines_reached"], files["start/start.cc"]["lines_total"])

    def test_one_instruction_reaches_its_line_only(self):
        addr, _ = symbol("main")
        s, _ = self.run_report(self.header() + f"{addr:x} 4\n")
        self.assertEqual(s["lines_reached"], 1)
        # main's own function, and whatever is inlined at its first instruction.
        self.assertGreaterEqual(s["functions_reached"], 1)
        self.assertEqual(len(s["unreached_lines"]), s["lines_total"] - 1)

    def test_notes(self):
        addr, size = symbol("_start")
        # With nothing run every line is unreached; then _start runs.
        s0, _ = self.run_report(self.header())
        start_line = next(l for l in s0["unreached_lines"] if l.startswith("start/start.cc:"))
        files_line = next(l for l in s0["unreached_lines"] if l.startswith("shell/files.cc:"))
        notes = (f"# comment\n{start_line} reached after all\nstart/start.cc:1 a comment line has no code\n"
                 f"{files_line} out of reach\n")
        s, _ = self.run_report(self.header() + f"{addr:x} {size:x}\n", notes)
        self.assertEqual(sorted(s["stale_notes"]), sorted([start_line, "start/start.cc:1"]))
        self.assertNotIn(files_line, s["unreached_unexplained"])
        self.assertIn(files_line, s["unreached_lines"])

    def test_bad_input(self):
        d = tempfile.mkdtemp()
        bad = os.path.join(d, "bad.cov")
        with open(bad, "w") as f:
            f.write("vexo-coverage 1\n20000000 zz\n")
        r = subprocess.run(["/usr/bin/python3", REPORT, "--elf", ELF, "--raw", bad, "--out", d, "--no-html"],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("bad.cov:2: malformed line", r.stderr)


if __name__ == "__main__":
    unittest.main()
