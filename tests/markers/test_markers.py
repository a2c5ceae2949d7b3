"""Tests of the marker reader (tools/markers/vexo_markers.py) on the fixture
logs of tests/markers/fixtures/ (real console output of the model, with a
serial line's noise added where a row says so; make_fixtures.py rebuilds
them), on the real model's console, and on the chart it draws."""

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(TOP, "tests", "markers", "fixtures")
COMMAND = os.path.join(TOP, "tools", "vexo-markers")
SIM = os.path.join(TOP, "build", "vexo-sim")
ELF = os.path.join(TOP, "build", "sh.elf")
sys.path.insert(0, os.path.join(TOP, "tools", "markers"))
import vexo_markers  # noqa: E402

try:
    import matplotlib  # noqa: F401

    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


def bench(line, mode, samples, burst, drop, p99, p999, p9999, p99999, mx):
    fields = dict(mode=mode, samples=samples, burst=burst, drop=drop, p99=p99, p999=p999, p9999=p9999, p99999=p99999)
    fields["max"] = mx
    return (line, "VEXO_DET_BENCH", fields)


def startup(spawn_line, shell_line):
    return [(spawn_line, "SHELL_SPAWN_OK", {}), (shell_line, "VEXO_ABI_SHELL_OK", {})]


def mem_ok(line):
    return (line, "VEXO_ABI_MEM_PREFAULT_PIN_OK", {"bytes": 256})


def mem_fail(line, stage, ret):
    return (line, "VEXO_ABI_MEM_PREFAULT_PIN_FAIL", {"stage": stage, "ret": ret})


def iso_ok(line, cpus=4, control=0, isolated=2):
    return (line, "VEXO_ABI_ISO_CONTRACT_OK", {"cpus": cpus, "control_cpu": control, "isolated_cpu": isolated})


def iso_fail(line, stage, ret):
    return (line, "VEXO_ABI_ISO_CONTRACT_FAIL", {"stage": stage, "ret": ret})


def bench_failed(line, failure, ret=None):
    return (line, "detbench_failed", {"failure": failure, "ret": ret})


P = "passed"
F = "failed"
S = "skipped"
CLEAN_BASELINE = (4, "baseline", 2827, 4096, 1269, 28041, 28043, 28043, 28043, 28043)
CLEAN_MARKERS = startup(1, 2) + [bench(3, "det", 4096, 4096, 0, 294, 294, 294, 294, 294), bench(*CLEAN_BASELINE), mem_ok(5), iso_ok(6)]
CLEAN_PASSES = [("startup", P, ""), ("detbench #1 det", P, ""), ("detbench #2 baseline", P, ""), ("abimem #1", P, ""), ("abiiso #1", P, "")]


def malformed(line, reason):
    return (f"malformed marker at line {line}", F, reason)


# One row per fixture and command line: the markers with their fields, the
# test cases with their verdicts and failure messages, the lines reported
# as malformed or unknown, and the exit status. "reads" cuts the log into
# reads at the first byte of each text given, as a capture delivers it.
CASES = [
    dict(log="clean.log", markers=CLEAN_MARKERS, cases=CLEAN_PASSES),
    dict(
        log="serial-noisy.log",
        markers=startup(4, 6)
        + [
            bench(10, "det", 4096, 4096, 0, 294, 294, 294, 294, 294),
            bench(12, "baseline", 2896, 4096, 1200, 17841, 17842, 17842, 17842, 17842),
            mem_ok(14),
            iso_ok(17),
        ],
        cases=CLEAN_PASSES,
    ),
    dict(
        log="split-read.log",
        reads=[b"p999=", b"_PIN_OK", b"\n# VEXO_ABI_MEM"],
        markers=startup(1, 2) + [bench(3, "baseline", 2904, 4096, 1192, 20209, 20211, 20211, 20211, 20211), mem_ok(4)],
        cases=[("startup", P, ""), ("detbench #1 baseline", P, ""), ("abimem #1", P, "")],
    ),
    dict(
        log="abimem-stages.log",
        markers=startup(1, 2)
        + [
            mem_fail(3, "mmap", -12),
            mem_fail(4, "prefault", -14),
            mem_fail(5, "det_read_unpinned_expected_eagain", 0),
            mem_fail(6, "pin", -12),
            mem_fail(7, "munmap", -22),
            mem_ok(8),
        ],
        cases=[
            ("startup", P, ""),
            ("abimem #1", F, "stage mmap: the kernel returned -12 (expected an address above 0)"),
            ("abimem #2", F, "stage prefault: the kernel returned -14 (expected 0 or more)"),
            ("abimem #3", F, "stage det_read_unpinned_expected_eagain: the kernel returned 0 (expected -5)"),
            ("abimem #4", F, "stage pin: the kernel returned -12 (expected 0 or more)"),
            ("abimem #5", F, "stage munmap: the kernel returned -22 (expected 0 or more)"),
            ("abimem #6", P, ""),
        ],
        status=1,
    ),
    dict(
        log="abiiso-stages.log",
        markers=startup(1, 2)
        + [
            iso_fail(3, "cpu_discover", -22),
            iso_fail(4, "sched_set_control_expected_exdev", 0),
            iso_fail(5, "cpu_partition_prepare", -22),
            iso_fail(6, "cpu_partition_expected_ebusy", 0),
            iso_fail(7, "cpu_partition_restore", -22),
            iso_ok(8),
        ],
        cases=[
            ("startup", P, ""),
            ("abiiso #1", F, "stage cpu_discover: the kernel returned -22 (expected 0 or more)"),
            ("abiiso #2", F, "stage sched_set_control_expected_exdev: the kernel returned 0 (expected -76)"),
            ("abiiso #3", F, "stage cpu_partition_prepare: the kernel returned -22 (expected 0 or more)"),
            ("abiiso #4", F, "stage cpu_partition_expected_ebusy: the kernel returned 0 (expected -9)"),
            ("abiiso #5", F, "stage cpu_partition_restore: the kernel returned -22 (expected 0 or more)"),
            ("abiiso #6", P, ""),
        ],
        status=1,
    ),
    dict(
        log="abiiso-no-test.log",
        markers=startup(1, 2) + [iso_ok(3, cpus=2, control=0, isolated=-1)],
        cases=[("startup", P, ""), ("abiiso #1", S, "no test made: no isolated CPU among cpus=2")],
    ),
    dict(
        log="detbench-failures.log",
        markers=startup(1, 2)
        + [
            bench_failed(3, "prefault"),
            bench_failed(4, "pin"),
            bench_failed(5, "burst"),
            bench_failed(6, "read", -5),
            bench_failed(7, "mode"),
            bench_failed(8, "burst_word"),
            bench(9, "det", 64, 64, 0, 294, 294, 294, 294, 294),
        ],
        cases=[
            ("startup", P, ""),
            ("detbench #1", F, "no marker: detbench: prefault events failed"),
            ("detbench #2", F, "no marker: detbench: pin events failed"),
            ("detbench #3", F, "no marker: detbench: burst failed"),
            ("detbench #4", F, "no marker: detbench read failed: -5"),
            ("detbench #5", F, "no marker: detbench: mode baseline|det"),
            ("detbench #6", F, "no marker: detbench: burst must be positive integer"),
            ("detbench #7 det", P, ""),
        ],
        status=1,
    ),
    dict(
        log="det-drop.log",
        markers=startup(1, 2)
        + [
            bench(3, "det", 3, 4, 1, 20, 20, 20, 20, 40),
            bench(4, "baseline", 3, 4, 1, 20, 20, 20, 20, 40),
            bench(5, "det", 2, 2, 0, 10, 10, 10, 10, 20),
        ],
        cases=[
            ("startup", P, ""),
            ("detbench #1 det", F, "det mode dropped 1 of 4 events"),
            ("detbench #2 baseline", P, ""),
            ("detbench #3 det", P, ""),
        ],
        status=1,
    ),
    dict(
        log="det-wrap.log",
        markers=startup(1, 2) + [bench(3, "det", 4, 4, 0, 40, 40, 40, 40, 18446744073709551611)],
        cases=[("startup", P, ""), ("detbench #1 det", P, "")],
    ),
    dict(
        log="det-wrap.log",
        args=["--max-max", "det=18446744073709551610"],
        markers=startup(1, 2) + [bench(3, "det", 4, 4, 0, 40, 40, 40, 40, 18446744073709551611)],
        cases=[
            ("startup", P, ""),
            ("detbench #1 det", F, "max=18446744073709551611 ticks is above --max-max 18446744073709551610 for det mode"),
        ],
        status=1,
    ),
    dict(
        log="clean.log",
        args=["--max-p99", "det=293", "--max-max", "baseline=28042"],
        markers=CLEAN_MARKERS,
        cases=[
            ("startup", P, ""),
            ("detbench #1 det", F, "p99=294 ticks is above --max-p99 293 for det mode"),
            ("detbench #2 baseline", F, "max=28043 ticks is above --max-max 28042 for baseline mode"),
            ("abimem #1", P, ""),
            ("abiiso #1", P, ""),
        ],
        status=1,
    ),
    # A limit equal to the value passes; a plain limit holds for every mode
    # that has no limit of its own.
    dict(log="clean.log", args=["--max-p99", "294", "--max-p99", "baseline=28041", "--max-max", "28043"], markers=CLEAN_MARKERS, cases=CLEAN_PASSES),
    dict(
        log="clean.log",
        args=["--max-p99", "300"],
        markers=CLEAN_MARKERS,
        cases=[
            ("startup", P, ""),
            ("detbench #1 det", P, ""),
            ("detbench #2 baseline", F, "p99=28041 ticks is above --max-p99 300 for baseline mode"),
            ("abimem #1", P, ""),
            ("abiiso #1", P, ""),
        ],
        status=1,
    ),
    dict(
        log="malformed.log",
        markers=startup(1, 2) + [mem_ok(14), mem_ok(19), bench(20, "det", 4096, 4096, 0, 294, 294, 294, 294, 294), iso_ok(21), (22, "VEXO_ABI_SHELL_OK", {})],
        problems=[(n, "malformed") for n in (3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17)] + [(18, "unknown"), (23, "malformed")],
        cases=[
            ("startup", P, ""),
            malformed(3, "expected ' p99999=' at column 68, found ' max=294'"),
            malformed(4, "p99=0294 is not an unsigned decimal"),
            malformed(5, "mode=fast is not one of det, baseline"),
            malformed(6, "expected ' samples=' at column 10, found '  samples=4096 bu'"),
            malformed(7, "unexpected text after the last field: ' extra=1'"),
            malformed(8, "expected ' samples=' at column 10, found ' burst=4096 sampl'"),
            malformed(9, "samples=4294967296 is out of range"),
            malformed(10, "stage=mprotect is not one of mmap, prefault, det_read_unpinned_expected_eagain, pin, munmap"),
            malformed(11, "ret=+5 is not a signed decimal"),
            malformed(12, "ret=-2147483649 is out of range"),
            malformed(13, "missing field 'isolated_cpu'"),
            ("abimem #1", P, ""),
            malformed(15, "unexpected text after the last field: ' now'"),
            malformed(16, "not a failure line detbench writes"),
            malformed(17, "result 'x5' is not a signed decimal"),
            ("unknown marker at line 18", F, "unknown prefix VEXO_DET_BENCH_V2"),
            ("abimem #2", P, ""),
            ("detbench #1 det", P, ""),
            ("abiiso #1", P, ""),
            ("startup #2", F, "VEXO_ABI_SHELL_OK without SHELL_SPAWN_OK before it"),
            malformed(23, "missing field 'p999' (the log ends inside this line)"),
        ],
        status=1,
    ),
    dict(
        log="malformed.log",
        args=["--allow-unknown"],
        markers=startup(1, 2) + [mem_ok(14), mem_ok(19), bench(20, "det", 4096, 4096, 0, 294, 294, 294, 294, 294), iso_ok(21), (22, "VEXO_ABI_SHELL_OK", {})],
        problems=[(n, "malformed") for n in (3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 23)],
        warnings=[18],
        cases=None,  # as above without the unknown marker's case; checked by count
        status=1,
    ),
    dict(
        log="det-no-samples.log",
        markers=startup(1, 2) + [bench(3, "det", 0, 2, 2, 0, 0, 0, 0, 0), bench(4, "baseline", 0, 2, 2, 0, 0, 0, 0, 0)],
        cases=[("startup", P, ""), ("detbench #1 det", F, "det mode dropped 2 of 2 events"), ("detbench #2 baseline", P, "")],
        status=1,
    ),
    dict(
        log="inconsistent.log",
        markers=startup(1, 2)
        + [
            bench(3, "baseline", 2827, 4096, 1268, 28041, 28043, 28043, 28043, 28043),
            bench(4, "det", 4097, 4096, 0, 294, 294, 294, 294, 294),
            bench(5, "det", 5000, 5000, 0, 294, 294, 294, 294, 294),
            bench(6, "det", 4096, 4096, 0, 294, 293, 294, 294, 294),
            bench(7, "baseline", 0, 8, 8, 0, 0, 0, 0, 7),
        ],
        cases=[
            ("startup", P, ""),
            ("detbench #1 baseline", F, "inconsistent marker: drop=1268 is not burst - samples = 1269"),
            ("detbench #2 det", F, "inconsistent marker: samples=4097 exceeds burst=4096"),
            ("detbench #3 det", F, "inconsistent marker: burst=5000 is outside 1..4096"),
            ("detbench #4 det", F, "inconsistent marker: percentiles are not in ascending order up to max"),
            ("detbench #5 baseline", F, "inconsistent marker: latencies without samples"),
        ],
        status=1,
    ),
    dict(log="no-markers.log", markers=[], cases=[("startup", F, "no start-up markers in the log")], status=1),
    dict(
        log="startups.log",
        markers=startup(1, 2) + [mem_ok(3), (5, "SHELL_SPAWN_OK", {}), mem_ok(6), (7, "VEXO_ABI_SHELL_OK", {}), (8, "SHELL_SPAWN_OK", {})],
        cases=[
            ("startup", P, ""),
            ("abimem #1", P, ""),
            ("startup #2", F, "SHELL_SPAWN_OK was followed by VEXO_ABI_MEM_PREFAULT_PIN_OK, not VEXO_ABI_SHELL_OK"),
            ("abimem #2", P, ""),
            ("startup #3", F, "VEXO_ABI_SHELL_OK without SHELL_SPAWN_OK before it"),
            ("startup #4", F, "SHELL_SPAWN_OK was not followed by VEXO_ABI_SHELL_OK"),
        ],
        status=1,
    ),
]


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def junit_cases(path):
    """The JUnit file parsed back: per suite name, [(case, status, message)]."""
    root = ET.parse(path).getroot()
    assert root.tag == "testsuites"
    suites = {}
    for suite in root.findall("testsuite"):
        rows = []
        for case in suite.findall("testcase"):
            failure, skipped = case.find("failure"), case.find("skipped")
            if failure is not None:
                rows.append((case.get("name"), F, failure.get("message")))
            elif skipped is not None:
                rows.append((case.get("name"), S, skipped.get("message")))
            else:
                rows.append((case.get("name"), P, ""))
        counted = (int(suite.get("tests")), int(suite.get("failures")), int(suite.get("skipped")))
        assert counted == (len(rows), sum(r[1] == F for r in rows), sum(r[1] == S for r in rows)), counted
        suites[suite.get("name")] = rows
    return suites


def run_cli(argv):
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stderr(err):
            status = vexo_markers.run(vexo_markers.parse_args(argv), stdout=out, stderr=err)
    except SystemExit as e:
        status = e.code
    return status, out.getvalue(), err.getvalue()


class FixtureTable(unittest.TestCase):
    def test_rows(self):
        for row in CASES:
            with self.subTest(log=row["log"], args=row.get("args", [])), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(FIXTURES, row["log"])
                out_json, out_junit = os.path.join(tmp, "m.json"), os.path.join(tmp, "m.xml")
                status, _, err = run_cli([*row.get("args", []), "--json", out_json, "--junit", out_junit, path])
                self.assertEqual(status, row.get("status", 0), err)

                with open(out_json) as f:
                    (log,) = json.load(f)["logs"]
                got = [(m["line"], m["marker"], m["fields"]) for m in log["markers"]]
                self.assertEqual(got, row["markers"])
                self.assertEqual([(p["line"], p["kind"]) for p in log["problems"]], row.get("problems", []))

                # Every problem is on standard error with the log and its line.
                for line, kind in row.get("problems", []):
                    self.assertIn(f"{path}:{line}: {kind} marker: ", err)
                for line in row.get("warnings", []):
                    self.assertIn(f"warning: {path}:{line}: unknown marker: ", err)
                reported = [l for l in err.splitlines() if " marker: " in l and not l.startswith("warning: ")]
                self.assertEqual(len(reported), len(row.get("problems", [])))

                suites = junit_cases(out_junit)
                self.assertEqual(list(suites), [path])
                if row["cases"] is not None:
                    self.assertEqual(suites[path], row["cases"])
                    self.assertEqual([(c["name"], c["status"], c["message"]) for c in log["testcases"]], row["cases"])
                else:
                    self.assertEqual(sum(c[1] == F for c in suites[path]), len(row["problems"]) + 1)

                # The same log in reads of its own, where the row gives them,
                # and one byte at a time: the same markers and problems.
                data = fixture(row["log"])
                cuts = sorted(data.index(text) for text in row.get("reads", []))
                for chunks in (cuts, range(1, len(data))):
                    reader = vexo_markers.read_log(path, data, chunks)
                    self.assertEqual([(m.line, m.name, m.fields) for m in reader.markers], row["markers"])
                    everything = row.get("problems", []) + [(w, "unknown") for w in row.get("warnings", [])]
                    self.assertEqual([(p.line, p.kind) for p in reader.problems], sorted(everything))

    def test_noisy_capture_cut_anywhere(self):
        # A serial capture cut into two reads at every byte, inside escape
        # sequences and between CR and LF included, reads as the whole log.
        data = fixture("serial-noisy.log")
        whole = vexo_markers.read_log("noisy", data)
        self.assertEqual(len(whole.markers), 6)
        for cut in range(1, len(data)):
            reader = vexo_markers.read_log("noisy", data, [cut])
            self.assertEqual([(m.line, m.name, m.fields) for m in reader.markers], [(m.line, m.name, m.fields) for m in whole.markers], cut)
            self.assertEqual(reader.problems, [], cut)

    def test_capture_cut_inside_a_marker(self):
        # A capture that ends anywhere inside a marker's line, its last digit
        # included, reports that line as cut off and keeps the markers before
        # it; one that ends after the line feed keeps the marker.
        data = fixture("clean.log")
        lines = data.split(b"\n")[:-1]
        for number, (line, marker) in enumerate(zip(lines, CLEAN_MARKERS), start=1):
            start = sum(len(l) + 1 for l in lines[: number - 1])
            name_end = line.index(marker[1].encode()) + len(marker[1])
            for end in range(start + name_end, start + len(line) + 1):
                reader = vexo_markers.read_log("cut", data[:end])
                self.assertEqual([(m.line, m.name, m.fields) for m in reader.markers], CLEAN_MARKERS[: number - 1], end)
                self.assertEqual([(p.line, p.kind) for p in reader.problems], [(number, "malformed")], end)
                self.assertTrue(reader.problems[0].reason.endswith("(the log ends inside this line)"), reader.problems[0].reason)
            whole = vexo_markers.read_log("cut", data[: start + len(line) + 1])
            self.assertEqual([(m.line, m.name, m.fields) for m in whole.markers], CLEAN_MARKERS[:number])
            self.assertEqual(whole.problems, [])
        # The same for detbench's own failure lines: -5 may be -52 cut.
        data_f = fixture("detbench-failures.log")
        cut = vexo_markers.read_log("cut", data_f[: data_f.index(b"read failed: -5") + len(b"read failed: -5")])
        self.assertEqual([m.fields.get("failure") for m in cut.markers][-3:], ["prefault", "pin", "burst"])
        self.assertEqual([(p.line, p.kind) for p in cut.problems], [(6, "malformed")])
        # bytes=25 of 256 parses, and still fails the log.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "cut.log")
            with open(path, "wb") as f:
                f.write(data[: data.index(b"bytes=256") + len(b"bytes=25")])
            status, _, err = run_cli([path])
            self.assertEqual(status, 1)
            self.assertIn(f"{path}:5: malformed marker: no line feed after it (the log ends inside this line): ", err)

    def test_several_logs_one_suite_each(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "m.xml")
            logs = [os.path.join(FIXTURES, n) for n in ("clean.log", "no-markers.log", "abiiso-no-test.log")]
            status, summary, _ = run_cli(["--junit", out, *logs])
            self.assertEqual(status, 1)
            suites = junit_cases(out)
            self.assertEqual(list(suites), logs)
            self.assertEqual(suites[logs[1]], [("startup", F, "no start-up markers in the log")])
            self.assertEqual(ET.parse(out).getroot().get("tests"), "8")
            self.assertTrue(summary.endswith("7 of 8 test cases passed or skipped, 1 failed\n"), summary)

    def test_usage_errors(self):
        clean = os.path.join(FIXTURES, "clean.log")
        for argv in (
            ["--max-p99", "fast=3", clean],
            ["--max-p99", "det=-3", clean],
            ["--max-max", "3.5", clean],
            ["--chart", "chart.pdf", clean],
            ["--bogus", clean],
            [os.path.join(FIXTURES, "no-such.log")],
        ):
            with self.subTest(argv=argv):
                status, _, err = run_cli(argv)
                self.assertEqual(status, 2)
                self.assertTrue(err)


STARTUP = b"SHELL_SPAWN_OK\nVEXO_ABI_SHELL_OK\n"
MEM_OK = b"VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256"
LIMIT = vexo_markers.LINE_LIMIT


def diagnostics(err):
    """The problem lines of standard error (not the summary)."""
    return [l for l in err.splitlines() if ": " in l and not l.startswith("vexo-markers: ")]


class Bounded(unittest.TestCase):
    """Hostile logs: the diagnostics and the memory stay bounded, whatever
    the size of the input; each problem is reported once, its text cut."""

    def read_file(self, data, *args):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "hostile.log")
            with open(path, "wb") as f:
                f.write(data)
            out_json = os.path.join(tmp, "m.json")
            status, _, err = run_cli(["-q", "--json", out_json, *args, path])
            with open(out_json) as f:
                (log,) = json.load(f)["logs"]
            return status, err.replace(path, "LOG"), log

    def test_one_report_per_line(self):
        # Each row: the log, then per problem its line, kind and the start
        # of its reason; then the markers' names.
        repeat = b"VEXO_DET_BENCH " * 10000  # 150 KB in one line, past the limit
        under = b"VEXO_DET_BENCH " * 3000  # 45 KB, within it
        rows = [
            (STARTUP + repeat + b"\n", [(3, "overlong", f"longer than {LIMIT} bytes: read up to there, the rest of the line skipped (and 4369 more problems on this line)")], 2),
            (STARTUP + under + b"\n", [(3, "malformed", "expected ' mode=' at column 1, found ' VEXO_DET_BENC' (and 2999 more problems on this line)")], 2),
            # Unknown names (warnings with --allow-unknown) are reported apart.
            (
                STARTUP + b"VEXO_X VEXO_ABI_SHELL_OK x VEXO_DET_BENCH\n",
                [(3, "unknown", "unknown prefix VEXO_X"), (3, "malformed", "unexpected text after the last field: ' x VEXO_DET_BENCH' (and 1 more problem on this line)")],
                2,
            ),
            # A value of thousands of digits is out of range, not a crash.
            (STARTUP + b"VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=" + b"9" * 5000 + b"\n", [(3, "malformed", "bytes=" + "9" * 160 + "... is out of range")], 2),
            (STARTUP + b"detbench read failed: -" + b"1" * 5000 + b"\n", [(3, "malformed", "result -" + "1" * 138 + " is out of range")], 2),
            (STARTUP + b"detbench read failed: -2147483649\n", [(3, "malformed", "result -2147483649 is out of range")], 2),
            # A marker past the cut is not read; the next line is.
            (b"x" * LIMIT + b" VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\n" + STARTUP, [(1, "overlong", "longer than")], 2),
            # A marker before the cut, in the part read, is whole: read.
            (STARTUP + b"VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\r" + b"x" * LIMIT + b"\n", [(3, "overlong", "longer than")], 3),
            # A line of exactly the limit is read whole; one byte more is cut.
            (STARTUP + b" " * (LIMIT - len(MEM_OK)) + MEM_OK + b"\n", [], 3),
            (STARTUP + b" " * (LIMIT - len(MEM_OK) + 1) + MEM_OK + b"\n", [(3, "overlong", "longer than")], 2),
        ]
        for data, problems, markers in rows:
            with self.subTest(data=data[:60], size=len(data)):
                status, err, log = self.read_file(data)
                self.assertEqual(status, 1 if problems else 0, err)
                got = [(p["line"], p["kind"]) for p in log["problems"]]
                self.assertEqual(got, [(line, kind) for line, kind, _ in problems])
                for p, (_, _, reason) in zip(log["problems"], problems):
                    self.assertTrue(p["reason"].startswith(reason), p["reason"])
                    # The quoted text is cut to a fixed length.
                    self.assertLessEqual(len(p["text"]), vexo_markers.TEXT_LIMIT + len("... (999999 more)"))
                self.assertEqual(len(log["markers"]), markers)
                lines = diagnostics(err)
                self.assertEqual(len(lines), len(problems), err)
                for line in lines:
                    self.assertLess(len(line), 1200, line)

    def test_nul_flood(self):
        # NUL padding with no line feed, far past the line limit, in reads as
        # a capture brings them: the pending line never grows past the
        # limit, the flood is one report, and the markers after it are read.
        reader = vexo_markers.LogReader("flood")
        largest = 0
        for _ in range(64):
            reader.feed(b"\0" * 65536)
            largest = max(largest, len(reader._pending))
        reader.feed(b"\0\0\n\0\0" + STARTUP)
        reader.close()
        self.assertEqual(largest, LIMIT)
        self.assertEqual([(p.line, p.kind, p.more) for p in reader.problems], [(1, "overlong", 0)])
        self.assertEqual(reader.problems[0].text, "\0" * vexo_markers.TEXT_LIMIT)
        self.assertEqual([(m.line, m.name) for m in reader.markers], [(2, "SHELL_SPAWN_OK"), (3, "VEXO_ABI_SHELL_OK")])
        # An unended flood at the end of a log: one report too.
        status, err, log = self.read_file(STARTUP + b"\0" * (4 * LIMIT))
        self.assertEqual((status, [(p["line"], p["kind"]) for p in log["problems"]]), (1, [(3, "overlong")]))
        self.assertEqual(len(diagnostics(err)), 1)

    def test_problem_limit(self):
        # Past PROBLEM_LIMIT the problems are counted, not listed: one line
        # and one failing test case say how many more.
        extra = 7
        data = STARTUP + b"VEXO_NOPE\n" * (vexo_markers.PROBLEM_LIMIT + extra)
        status, err, log = self.read_file(data)
        self.assertEqual(status, 1)
        self.assertEqual(len(log["problems"]), vexo_markers.PROBLEM_LIMIT)
        self.assertEqual(log["unlisted_problems"], extra)
        self.assertEqual(log["testcases"][-1]["name"], "more problems")
        self.assertEqual(log["testcases"][-1]["message"], f"{extra} more problems after the first {vexo_markers.PROBLEM_LIMIT}, not listed")
        self.assertEqual(len(diagnostics(err)), vexo_markers.PROBLEM_LIMIT + 1)
        self.assertTrue(err.endswith(f"LOG: {extra} more problems after the first {vexo_markers.PROBLEM_LIMIT}, not listed\n"), err[-200:])

    def test_allow_unknown_keeps_the_rest(self):
        # An unknown name and a malformed marker on one line are two
        # reports, so that --allow-unknown, which makes the first a warning,
        # leaves the second failing the log.
        data = STARTUP + b"VEXO_NEW_THING x VEXO_DET_BENCH mode=fast\n"
        for args, status, problems in ((["--allow-unknown"], 1, [(3, "malformed")]), ([], 1, [(3, "unknown"), (3, "malformed")])):
            with self.subTest(args=args):
                got_status, err, log = self.read_file(data, *args)
                self.assertEqual(got_status, status, err)
                self.assertEqual([(p["line"], p["kind"]) for p in log["problems"]], problems)
        # Unknown markers past the problem limit are warnings too.
        data = STARTUP + b"VEXO_NOPE\n" * (vexo_markers.PROBLEM_LIMIT + 4)
        status, err, log = self.read_file(data, "--allow-unknown")
        self.assertEqual(status, 0, err[-300:])
        self.assertEqual((log["problems"], log["unlisted_problems"]), ([], 0))
        self.assertTrue(err.endswith(f"warning: LOG: 4 more unknown markers after the first {vexo_markers.PROBLEM_LIMIT} problems, not listed\n"), err[-300:])

    def test_output_refused_over_a_log(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "console.log")
            with open(log, "wb") as f:
                f.write(fixture("clean.log"))
            for argv, message in (
                (["--json", log, log], f"vexo-markers: --json {log}: is the log {log}; refusing to overwrite it\n"),
                (["--junit", os.path.join(tmp, "x"), "--json", os.path.join(tmp, "x"), log], None),
            ):
                with self.subTest(argv=argv):
                    if message is None:  # two outputs in one existing file
                        with open(os.path.join(tmp, "x"), "w"):
                            pass
                        message = f"vexo-markers: --junit {os.path.join(tmp, 'x')}: is also --json's file\n"
                    status, out, err = run_cli(argv)
                    self.assertEqual((status, out, err), (2, "", message))
                    self.assertEqual(fixture("clean.log"), slurp(log))
            # The log on standard input: --tee appending to it would copy
            # forever, --json over it would replace it.
            for argv, stdout, message in (
                (["--tee"], "ab", "vexo-markers: --tee: standard output is the log on standard input; the copy would never end\n"),
                (["--json", log], None, f"vexo-markers: --json {log}: is the log on standard input; refusing to overwrite it\n"),
            ):
                with self.subTest(argv=argv), open(log, "rb") as stdin, open(log if stdout else os.devnull, stdout or "wb") as out:
                    done = subprocess.run([COMMAND, *argv], stdin=stdin, stdout=out, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((done.returncode, done.stderr.decode()), (2, message))
                self.assertEqual(fixture("clean.log"), slurp(log))


class WriteFailures(unittest.TestCase):
    """The command as a CI job runs it, with an output that fails: one line
    naming the output and the reason, and status 3."""

    def command(self, args, stdin, stdout):
        with tempfile.TemporaryFile() as err:
            done = subprocess.run([COMMAND, *args], stdin=stdin, stdout=stdout, stderr=err, timeout=60)
            err.seek(0)
            return done.returncode, err.read().decode()

    def test_full_device(self):
        clean = os.path.join(FIXTURES, "clean.log")
        rows = [
            (["-q", "--junit", "/dev/full", clean], "vexo-markers: --junit /dev/full: No space left on device\n"),
            (["-q", "--json", "/dev/full", clean], "vexo-markers: --json /dev/full: No space left on device\n"),
            (["-q", "--json", "/dev/full", "--junit", "/dev/full", clean], "vexo-markers: --json /dev/full: No space left on device\n" "vexo-markers: --junit /dev/full: No space left on device\n"),
            ([clean], "vexo-markers: standard output: No space left on device\n"),
            (["--tee", "-q"], "vexo-markers: standard output: No space left on device\n"),
            (["-q", "--chart", "/dev/full/chart.svg", clean], "vexo-markers: --chart /dev/full/chart.svg: Not a directory\n"),
        ]
        for args, expected in rows:
            with self.subTest(args=args), open(clean, "rb") as stdin, open("/dev/full", "wb") as full:
                if "--chart" in args and not HAVE_MATPLOTLIB:
                    continue
                status, err = self.command(args, stdin, full)
                self.assertEqual((status, err), (vexo_markers.EXIT_OUTPUT, expected))

    def test_closed_pipe(self):
        # The reader's standard output is a pipe whose reader has gone (a
        # `| head -1` that has ended): the copy stops with one line, the log
        # is still read to its end and its results written.
        with tempfile.TemporaryDirectory() as tmp:
            junit = os.path.join(tmp, "m.xml")
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                with open(os.path.join(FIXTURES, "clean.log"), "rb") as stdin:
                    status, err = self.command(["--tee", "--junit", junit], stdin, write_end)
            finally:
                os.close(write_end)
            self.assertEqual(status, vexo_markers.EXIT_OUTPUT, err)
            lines = err.splitlines()
            self.assertEqual(lines[0], "vexo-markers: standard output: Broken pipe")
            self.assertEqual(lines[1:], [f"stdin: PASSED  {name}" for name, _, _ in CLEAN_PASSES] + ["5 of 5 test cases passed or skipped, 0 failed"])
            self.assertEqual(junit_cases(junit)["stdin"], CLEAN_PASSES)


@unittest.skipUnless(os.path.exists(SIM) and os.path.exists(ELF), "the model is not built: run `make` first (build/vexo-sim, build/sh.elf)")
class RealModel(unittest.TestCase):
    SESSION = b"detbench\ndetbench baseline\nabimem\nabiiso\nshutdown\n"

    def pipe(self, model_args, reader_args):
        """The model's console piped into the command, as a CI job does."""
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "m.xml")
            out_json = os.path.join(tmp, "m.json")
            model = subprocess.Popen([SIM, *model_args, ELF], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            reader = subprocess.Popen(
                [COMMAND, "--tee", "--junit", out, "--json", out_json, *reader_args], stdin=model.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE
            )
            model.stdout.close()
            model.stdin.write(self.SESSION)
            model.stdin.close()
            console, err = reader.communicate(timeout=120)
            self.assertEqual(model.wait(timeout=120), 0)
            with open(out_json) as f:
                (log,) = json.load(f)["logs"]
            return reader.returncode, console, err.decode(), junit_cases(out)["stdin"], log

    def test_session(self):
        for seed in ("1", "4"):
            with self.subTest(seed=seed):
                status, console, err, cases, log = self.pipe(["--seed", seed], [])
                self.assertEqual(status, 0, err)
                direct = subprocess.run([SIM, "--seed", seed, ELF], input=self.SESSION, capture_output=True, check=True).stdout
                self.assertEqual(console, direct)  # --tee passes the console through unchanged
                self.assertEqual(cases, CLEAN_PASSES)
                names = [m["marker"] for m in log["markers"]]
                self.assertEqual(
                    names,
                    ["SHELL_SPAWN_OK", "VEXO_ABI_SHELL_OK", "VEXO_DET_BENCH", "VEXO_DET_BENCH", "VEXO_ABI_MEM_PREFAULT_PIN_OK", "VEXO_ABI_ISO_CONTRACT_OK"],
                )
                det, base = log["markers"][2]["fields"], log["markers"][3]["fields"]
                self.assertEqual((det["mode"], det["samples"], det["burst"], det["drop"]), ("det", 4096, 4096, 0))
                self.assertEqual((base["mode"], base["burst"], base["samples"] + base["drop"]), ("baseline", 4096, 4096))
                self.assertEqual(log["markers"][5]["fields"], {"cpus": 4, "control_cpu": 0, "isolated_cpu": 2})
                # Each marker line of the console is one marker, with its line.
                marker_lines = [n for n, l in enumerate(console.split(b"\n"), 1) if b"VEXO_" in l or b"SHELL_SPAWN_OK" in l]
                self.assertEqual([m["line"] for m in log["markers"]], marker_lines)

    def test_injected_failure(self):
        # Both detbench runs pin their buffer first; the third pin is abimem's.
        status, _, err, cases, _ = self.pipe(["--inject", "mem_pin#3=-12"], ["--max-p99", "det=1000", "--max-p99", "baseline=1000"])
        self.assertEqual(status, 1, err)
        self.assertEqual(
            cases,
            [
                ("startup", P, ""),
                ("detbench #1 det", P, ""),
                ("detbench #2 baseline", F, "p99=28041 ticks is above --max-p99 1000 for baseline mode"),
                ("abimem #1", F, "stage pin: the kernel returned -12 (expected 0 or more)"),
                ("abiiso #1", P, ""),
            ],
        )


@unittest.skipUnless(HAVE_MATPLOTLIB, "python3-matplotlib is not installed (apt-get install python3-matplotlib)")
class Chart(unittest.TestCase):
    LOGS = ("clean.log", "serial-noisy.log", "det-drop.log", "det-no-samples.log", "det-wrap.log")

    def test_series_per_run(self):
        logs = [os.path.join(FIXTURES, n) for n in self.LOGS]
        readers = [vexo_markers.read_log(p, fixture(n)) for p, n in zip(logs, self.LOGS)]
        runs = vexo_markers.detbench_runs(readers)
        self.assertEqual([label for label, _ in runs["det"]], ["clean", "serial-noisy", "det-drop#1", "det-drop#2", "det-no-samples", "det-wrap"])
        self.assertEqual([label for label, _ in runs["baseline"]], ["clean", "serial-noisy", "det-drop", "det-no-samples"])
        series = vexo_markers.chart_series(readers)
        # Each run is on exactly one line; runs share a line only when their
        # latencies are the same (clean's and serial-noisy's det runs: 294
        # throughout), and the runs without samples have no points.
        self.assertEqual(
            [(s["mode"], [label for label, _ in s["runs"]]) for s in series],
            [
                ("det", ["clean", "serial-noisy"]),
                ("det", ["det-drop#1"]),
                ("det", ["det-drop#2"]),
                ("det", ["det-no-samples"]),
                ("det", ["det-wrap"]),
                ("baseline", ["clean"]),
                ("baseline", ["serial-noisy"]),
                ("baseline", ["det-drop"]),
                ("baseline", ["det-no-samples"]),
            ],
        )
        for s in series:
            with self.subTest(mode=s["mode"], runs=[label for label, _ in s["runs"]]):
                for _, f in s["runs"]:
                    if f["samples"] == 0:
                        self.assertEqual((s["xs"], s["ys"]), ([], []))
                    else:
                        # p99 .. p99.999 at 2 .. 5 nines, max at the right end.
                        self.assertEqual(s["xs"], [2.0, 3.0, 4.0, 5.0, 6.0])
                        self.assertEqual(s["ys"], [f["p99"], f["p999"], f["p9999"], f["p99999"], f["max"]])
        drawn = [tuple(s["ys"]) for s in series if s["ys"]]
        for mode in vexo_markers.MODES:
            mine = [tuple(s["ys"]) for s in series if s["ys"] and s["mode"] == mode]
            self.assertEqual(len(mine), len(set(mine)), mode)  # no two lines of a mode on top of each other
        self.assertEqual(len(drawn), 7)

        with tempfile.TemporaryDirectory() as tmp:
            chart = os.path.join(tmp, "chart.svg")
            status, _, err = run_cli(["-q", "--chart", chart, *logs])
            self.assertEqual(status, 1, err)  # det-drop's first det run fails; the chart is drawn all the same
            root = ET.parse(chart).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        groups = {g.get("id"): g for g in root.iter(ns + "g") if (g.get("id") or "").startswith("run-")}
        expected = [f"run-{s['mode']}-{k}" for mode in vexo_markers.MODES for k, s in enumerate((s for s in series if s["mode"] == mode), 1)]
        self.assertEqual(sorted(groups), sorted(expected))
        points = {gid: [(float(u.get("x")), float(u.get("y"))) for u in groups[gid].iter(ns + "use")] for gid in expected}
        lines = dict(zip(expected, series))
        xs_seen = set()
        for gid, s in lines.items():
            with self.subTest(line=gid):
                self.assertEqual(len(points[gid]), len(s["ys"]))
                if not s["ys"]:
                    continue
                xs = [x for x, _ in points[gid]]
                # Left to right at equal steps: the nines scale is linear in nines.
                steps = [b - a for a, b in zip(xs, xs[1:])]
                self.assertTrue(all(step > 0 for step in steps), xs)
                self.assertAlmostEqual(min(steps), max(steps), places=2)
                xs_seen.add(tuple(round(x, 2) for x in xs))
                # Up the log scale: a larger latency sits higher (a smaller SVG y).
                for (_, ya), (_, yb), va, vb in zip(points[gid], points[gid][1:], s["ys"], s["ys"][1:]):
                    self.assertEqual(ya > yb, vb > va)
                    self.assertEqual(ya == yb, va == vb)
        self.assertEqual(len(xs_seen), 1)  # every line at the same five positions
        # Lines with different latencies are at different heights where they
        # differ: det's 294 far below baseline's 28041 at p99, on one axis.
        p99_y = {gid: points[gid][0][1] for gid in expected if points[gid]}
        for a in p99_y:
            for b in p99_y:
                va, vb = lines[a]["ys"][0], lines[b]["ys"][0]
                self.assertEqual(p99_y[a] < p99_y[b], va > vb, (a, b))
        # Det lines in blues, baseline lines in oranges (the red channel
        # below the blue one, and above it).
        for gid in (gid for gid in expected if lines[gid]["ys"]):
            path = next(groups[gid].iter(ns + "path"))
            colour = dict(kv.split(":") for kv in path.get("style").replace(" ", "").split(";") if kv)["stroke"]
            red, blue = int(colour[1:3], 16), int(colour[5:7], 16)
            self.assertEqual(red < blue, lines[gid]["mode"] == "det", (gid, colour))
        # The legend names every run once, in its line's entry.
        texts = ["".join(t.itertext()) for t in root.iter(ns + "text")]
        entries = [t for t in texts if t.startswith(("det ", "baseline "))]
        self.assertEqual(len(entries), len(series))
        for entry, s in zip(entries, series):
            for label, f in s["runs"]:
                mine = [e for e in entries if e.startswith(s["mode"] + " ") and (f" {label}:" in e or f" {label}," in e)]
                self.assertEqual(mine, [entry])
                self.assertIn(f"samples={f['samples']} drop={f['drop']}", entry)
        self.assertEqual(entries[0], "det clean, serial-noisy: samples=4096 drop=0 (2 runs, the same latencies)")
        self.assertEqual(sum("(no samples: not drawn)" in e for e in entries), 2)
        for label in vexo_markers.PERCENTILE_LABELS.values():
            self.assertEqual(texts.count(label), 1)  # the x axis's tick labels

    def test_legend_limit(self):
        # Every run is drawn; the legend names the first LEGEND_LIMIT lines
        # and counts the rest, so that the figure's size stays bounded.
        extra = 3
        runs = vexo_markers.LEGEND_LIMIT + extra
        lines = [f"VEXO_DET_BENCH mode=det samples=4 burst=4 drop=0 p99={k} p999={k} p9999={k} p99999={k} max={k + 1}" for k in range(1, runs + 1)]
        with tempfile.TemporaryDirectory() as tmp:
            log, chart = os.path.join(tmp, "many.log"), os.path.join(tmp, "chart.svg")
            with open(log, "w") as f:
                f.write("SHELL_SPAWN_OK\nVEXO_ABI_SHELL_OK\n" + "\n".join(lines) + "\n")
            status, _, err = run_cli(["-q", "--chart", chart, log])
            self.assertEqual(status, 0, err)
            root = ET.parse(chart).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        groups = [g.get("id") for g in root.iter(ns + "g") if (g.get("id") or "").startswith("run-")]
        self.assertEqual(sorted(groups), sorted(f"run-det-{k}" for k in range(1, runs + 1)))
        texts = ["".join(t.itertext()) for t in root.iter(ns + "text")]
        self.assertEqual(sum(t.startswith("det many#") for t in texts), vexo_markers.LEGEND_LIMIT)
        self.assertIn(f"and {extra} more lines, not named in this legend", texts)
        self.assertLess(float(root.get("height").rstrip("pt")), 72 * (6.5 + 0.22 * (vexo_markers.LEGEND_LIMIT + 2)))

    def test_png(self):
        with tempfile.TemporaryDirectory() as tmp:
            chart = os.path.join(tmp, "chart.png")
            status, _, err = run_cli(["-q", "--chart", chart, os.path.join(FIXTURES, "clean.log")])
            self.assertEqual(status, 0, err)
            with open(chart, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
