"""The report side on the shell built for coverage: blocks map to exactly the
lines and functions they hold with their counts, conditional branches count
both ways from the edges, blocks of other programs are left out, and the
notes of unreachable lines are checked against the line table (a stale note
fails the report).

Run from the source root: /usr/bin/python3 -m unittest discover tests/coverage
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ELF = os.environ.get("VEXO_SHELL_DEBUG_ELF") or os.path.join(ROOT, "build", "sh.cov.debug.elf")
REPORT = os.path.join(ROOT, "tools", "coverage", "report.py")
sys.path.insert(0, os.path.dirname(REPORT))
import report  # noqa: E402


def symbol(name):
    for addr, size, sym in report.function_symbols(ELF):
        if sym == name:
            return addr, size
    raise AssertionError(f"no symbol {name}")


def records(info, kind):
    """{source file relative to ROOT: [fields after `kind:`]} of a tracefile."""
    out, cur = {}, None
    for line in info.splitlines():
        if line.startswith("SF:"):
            cur = os.path.relpath(line[3:], ROOT)
        elif line.startswith(kind + ":"):
            out.setdefault(cur, []).append(line[len(kind) + 1:].split(","))
    return out


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(ELF):
            raise AssertionError(f"{ELF} is missing: make coverage builds it (ninja -C build/host shell-cov)")

    def run_report(self, cov_text, notes="", status=0):
        d = tempfile.mkdtemp()
        with open(os.path.join(d, "a.cov"), "w") as f:
            f.write(cov_text)
        with open(os.path.join(d, "notes.txt"), "w") as f:
            f.write(notes)
        out = os.path.join(d, "out")
        r = subprocess.run(["/usr/bin/python3", REPORT, "--elf", ELF, "--raw", os.path.join(d, "a.cov"),
                            "--out", out, "--root", ROOT, "--unreachable", os.path.join(d, "notes.txt"),
                            "--no-html"], capture_output=True, text=True)
        self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            s = json.load(f)
        with open(os.path.join(out, "vexo.info")) as f:
            s["info"] = f.read()
        return s, r.stdout

    def header(self):
        h, base, size = report.load_segment(ELF)
        return f"vexo-coverage 2\nprogram {h:x} {base:x} {size:x}\n"

    def test_start_alone(self):
        addr, size = symbol("_start")
        # The same block under another program's name counts for nothing.
        other = f"program 1234 {addr:x} 10\n{addr:x} {size:x} 1\n"
        s, table = self.run_report(self.header() + f"{addr:x} {size:x} 3\n" + other)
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
        # Every line of the block ran three times, and so did the function.
        self.assertEqual({c for _, c in records(s["info"], "DA")["start/start.cc"]}, {"3"})
        self.assertEqual(records(s["info"], "FNDA")["start/start.cc"], [["3", "_start"]])
        self.assertEqual({c for _, c in records(s["info"], "DA")["shell/sh.cc"]}, {"0"})

    def test_one_instruction_reaches_its_line_only(self):
        addr, _ = symbol("main")
        s, _ = self.run_report(self.header() + f"{addr:x} 4 1\n")
        self.assertEqual(s["lines_reached"], 1)
        self.assertEqual(s["functions_reached"], 1)
        self.assertEqual(len(s["unreached_lines"]), s["lines_total"] - 1)

    def test_counts_add_up(self):
        # Two entries into one function, one in its middle: its first line
        # ran twice, its later lines five times; the same lines again in a
        # second file (a concatenation) add up.
        addr, size = symbol("main")
        text = self.header() + f"{addr:x} {size:x} 2\n{addr + 8:x} {size - 8:x} 3\n"
        s, _ = self.run_report(text + text)
        da = {int(n): int(c) for n, c in records(s["info"], "DA")["shell/sh.cc"] if int(c)}
        # A line runs as often as its most-run instruction, its own or one
        # of a function inlined there.
        want = {}
        insns = range(addr, addr + size, 4)
        for a, fr in report.symbolize(ELF, list(insns)).items():
            for fm in fr:
                if fm["Line"] > 0 and report.rel(fm["FileName"], ROOT) == "shell/sh.cc":
                    want[fm["Line"]] = max(want.get(fm["Line"], 0), 4 if a < addr + 8 else 10)
        # main calls write_str (inlined): the calls' lines have counts.
        self.assertTrue(any(len(fr) > 1 for fr in report.symbolize(ELF, list(insns)).values()))
        self.assertEqual(da, want)
        self.assertIn(10, da.values())
        self.assertIn(["4", "main"], records(s["info"], "FNDA")["shell/sh.cc"])

    def test_branches_both_ways(self):
        branches = report.conditional_branches(ELF)
        addr, size = symbol("main")
        a, target = next((a, t) for a, t in sorted(branches.items()) if addr <= a < addr + size)
        line = report.symbolize(ELF, [a])[a][0]["Line"]
        # The block ending at the branch ran five times: twice on to its
        # target, three times on past it.
        text = self.header() + f"{a:x} 4 5\nedge {a + 4:x} {target:x} 2\nedge {a + 4:x} {a + 4:x} 3\n"
        s, _ = self.run_report(text)
        brda = records(s["info"], "BRDA")["shell/sh.cc"]
        mine = [b for b in brda if b[0] == str(line)]
        self.assertEqual([b[2:] for b in mine[:2]], [["0", "2"], ["1", "3"]])
        self.assertEqual(s["branches_reached"], 2)
        self.assertEqual(s["branches_unaccounted"], [])
        # Branches of code that never ran read "-"; of the code that ran and
        # went one way only, the other way is a miss.
        self.assertTrue(all(b[3] == "-" for b in brda if b[0] != str(line)))
        s, _ = self.run_report(self.header() + f"{a:x} 4 5\nedge {a + 4:x} {target:x} 5\n")
        self.assertEqual(s["branches_reached"], 1)
        self.assertIn(f"shell/sh.cc:{line} not taken", s["branches_missed"])
        # A branch whose runs the edges do not account for is named.
        s, _ = self.run_report(self.header() + f"{a:x} 4 5\nedge {a + 4:x} {target:x} 4\n")
        self.assertEqual(s["branches_unaccounted"], [f"{a:x}"])

    def test_notes(self):
        addr, size = symbol("_start")
        # With nothing run every line is unreached; then _start runs.
        s0, _ = self.run_report(self.header())
        start_line = next(x for x in s0["unreached_lines"] if x.startswith("start/start.cc:"))
        files_line = next(x for x in s0["unreached_lines"] if x.startswith("shell/files.cc:"))
        s, _ = self.run_report(self.header() + f"{addr:x} {size:x} 1\n", f"# comment\n{files_line} out of reach\n")
        self.assertEqual(s["stale_notes"], [])
        self.assertNotIn(files_line, s["unreached_unexplained"])
        self.assertIn(files_line, s["unreached_lines"])
        # A listed line that ran, or that has no code, fails the report.
        notes = (f"{start_line} reached after all\nstart/start.cc:1 a comment line has no code\n"
                 f"{files_line} out of reach\n")
        s, _ = self.run_report(self.header() + f"{addr:x} {size:x} 1\n", notes, status=1)
        self.assertEqual(sorted(s["stale_notes"]), sorted([start_line, "start/start.cc:1"]))

    def test_branch_notes(self):
        branches = report.conditional_branches(ELF)
        addr, size = symbol("main")
        a, target = next((a, t) for a, t in sorted(branches.items()) if addr <= a < addr + size)
        line = report.symbolize(ELF, [a])[a][0]["Line"]
        one_way = self.header() + f"{a:x} 4 5\nedge {a + 4:x} {target:x} 5\n"
        both_ways = self.header() + f"{a:x} 4 5\nedge {a + 4:x} {target:x} 2\nedge {a + 4:x} {a + 4:x} 3\n"
        note = f"branch shell/sh.cc:{line} never goes on\n"
        # Listed, the way never taken is explained; unlisted, it is not.
        s, _ = self.run_report(one_way, note)
        self.assertNotIn(f"shell/sh.cc:{line}", s["branches_missed_unexplained"])
        s, _ = self.run_report(one_way)
        self.assertIn(f"shell/sh.cc:{line}", s["branches_missed_unexplained"])
        # Both ways taken, or a line with no branch: the note is stale.
        s, _ = self.run_report(both_ways, note, status=1)
        self.assertEqual(s["stale_notes"], [f"shell/sh.cc:{line} (branches)"])
        s, _ = self.run_report(one_way, note + "branch start/start.cc:1 no branch here\n", status=1)
        self.assertEqual(s["stale_notes"], ["start/start.cc:1 (branches)"])

    def test_suites(self):
        # The suites left out come from the build tree's labels, each with
        # its reason; the failed ones from ctest's output.
        log = os.path.join(tempfile.mkdtemp(), "ctest.log")
        with open(log, "w") as f:
            f.write("90% tests passed, 2 tests failed out of 20\n\nThe following tests FAILED:\n"
                    "\t  8 - spine_test (Failed)\n\t 12 - det_test (Timeout)\nErrors while running CTest\n")
        s = report.load_suites(os.path.join(ROOT, "build", "host"), log, 8)
        self.assertEqual((s["status"], s["ran"], s["failed"]), (8, 20, ["spine_test", "det_test"]))
        left = dict(s["left_out"])
        self.assertIn("engine_test", left)
        self.assertTrue(all(why and why != "NO REASON GIVEN" for why in left.values()), left)
        # A run with no verdict line failed, whatever its status.
        with open(log, "w") as f:
            f.write("Start 1: spine_test\n")
        self.assertEqual(report.load_suites(os.path.join(ROOT, "build", "host"), log, 0)["status"], 1)

    def test_page(self):
        # A failed suite heads the page, above genhtml's figures; the notes
        # table holds the listed line with its reason; the line's page shows
        # its count.
        addr, size = symbol("_start")
        d = tempfile.mkdtemp()
        cov, notes, log, out = (os.path.join(d, n) for n in ("a.cov", "notes.txt", "ctest.log", "out"))
        with open(cov, "w") as f:
            f.write(self.header() + f"{addr:x} {size:x} 7\n")
        s0, _ = self.run_report(self.header())
        files_line = next(x for x in s0["unreached_lines"] if x.startswith("shell/files.cc:"))
        with open(notes, "w") as f:
            f.write(f"{files_line} a reason of its own\n")
        with open(log, "w") as f:
            f.write("50% tests passed, 1 tests failed out of 2\n\nThe following tests FAILED:\n"
                    "\t  3 - files_test (Failed)\n")
        r = subprocess.run(["/usr/bin/python3", REPORT, "--elf", ELF, "--raw", cov, "--out", out, "--root", ROOT,
                            "--unreachable", notes, "--ctest-dir", os.path.join(ROOT, "build", "host"),
                            "--ctest-log", log, "--ctest-status", "8"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("SUITES FAILED: files_test", r.stdout)
        with open(os.path.join(out, "index.html")) as f:
            page = f.read()
        self.assertLess(page.index("SUITES FAILED"), page.index("Lines:"))
        self.assertIn("files_test", page)
        self.assertIn(f"{files_line}</td><td>unreached</td><td>a reason of its own", page)
        with open(os.path.join(out, "start", "start.cc.gcov.html")) as f:
            self.assertRegex(f.read(), r'class="lineCov"> +7 :')

    def test_bad_input(self):
        d = tempfile.mkdtemp()
        rows = [
            ("vexo-coverage 2\n20000000 zz 1\n", "bad.cov:2: malformed line"),
            ("vexo-coverage 2\n20000000 4\n", "bad.cov:2: malformed line"),
            ("vexo-coverage 2\n20000000 4 0\n", "bad.cov:2: malformed line"),
            ("vexo-coverage 2\nedge 20000000 4\n", "bad.cov:2: malformed line"),
            ("vexo-coverage 1\n20000000 4\n", "bad.cov:1: unknown version"),
        ]
        for text, want in rows:
            with self.subTest(text=text):
                bad = os.path.join(d, "bad.cov")
                with open(bad, "w") as f:
                    f.write(text)
                r = subprocess.run(["/usr/bin/python3", REPORT, "--elf", ELF, "--raw", bad, "--out", d,
                                    "--no-html"], capture_output=True, text=True)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(want, r.stderr)


if __name__ == "__main__":
    unittest.main()
