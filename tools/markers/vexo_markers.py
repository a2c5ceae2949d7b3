"""Reads VEXO console logs and turns the shell's marker lines into results.

A console log is whatever came out of the shell's standard output: the
model's output, or a capture of a board's serial console with carriage
returns, ANSI escape sequences, kernel messages between the shell's lines,
partial lines where the capture began or ended, and prompts ("# ") in front
of the markers. The reader is a stream parser: bytes are fed as they come,
in reads of any size, and a marker is parsed only once its line is complete,
so a marker that arrives in several reads is read as one line.

Each marker line is checked against its exact format (fields, their order,
single blanks, decimal values without leading zeros, value ranges). A line
that starts with a known prefix but does not parse, or a VEXO_ marker with
an unknown prefix, is reported with its log and line number and makes the
log fail.
"""

import argparse
import dataclasses
import io
import json
import math
import os
import re
import signal
import stat
import sys
import xml.etree.ElementTree as ET

U32_MAX = (1 << 32) - 1
U64_MAX = (1 << 64) - 1
I32_MIN = -(1 << 31)
I32_MAX = (1 << 31) - 1

MODES = ("det", "baseline")
PERCENTILES = ("p99", "p999", "p9999", "p99999", "max")
PERCENTILE_LABELS = {"p99": "p99", "p999": "p99.9", "p9999": "p99.99", "p99999": "p99.999", "max": "max"}

# Stage names of the two probes in the order they run, each with the result
# the probe expected there (what the failure message quotes).
ABIMEM_STAGES = {
    "mmap": "an address above 0",
    "prefault": "0 or more",
    "det_read_unpinned_expected_eagain": "-5",
    "pin": "0 or more",
    "munmap": "0 or more",
}
ABIISO_STAGES = {
    "cpu_discover": "0 or more",
    "sched_set_control_expected_exdev": "-76",
    "cpu_partition_prepare": "0 or more",
    "cpu_partition_expected_ebusy": "-9",
    "cpu_partition_restore": "0 or more",
}


def _u(limit):
    return ("unsigned", 0, limit)


def _s(lo, hi):
    return ("signed", lo, hi)


def _enum(values):
    return ("enum", tuple(values))


# Each marker: its prefix and its fields in the order the shell writes them.
# samples, burst and cpus are 32-bit counts; the latencies and the mapping
# length are 64-bit; the probes' results and CPU numbers are signed 32-bit.
MARKERS = {
    "SHELL_SPAWN_OK": (),
    "VEXO_ABI_SHELL_OK": (),
    "VEXO_DET_BENCH": (
        ("mode", _enum(MODES)),
        ("samples", _u(U32_MAX)),
        ("burst", _u(U32_MAX)),
        ("drop", _u(U64_MAX)),
        ("p99", _u(U64_MAX)),
        ("p999", _u(U64_MAX)),
        ("p9999", _u(U64_MAX)),
        ("p99999", _u(U64_MAX)),
        ("max", _u(U64_MAX)),
    ),
    "VEXO_ABI_MEM_PREFAULT_PIN_OK": (("bytes", _u(U64_MAX)),),
    "VEXO_ABI_MEM_PREFAULT_PIN_FAIL": (("stage", _enum(ABIMEM_STAGES)), ("ret", _s(I32_MIN, I32_MAX))),
    "VEXO_ABI_ISO_CONTRACT_OK": (
        ("cpus", _u(U32_MAX)),
        ("control_cpu", _s(I32_MIN, I32_MAX)),
        ("isolated_cpu", _s(I32_MIN, I32_MAX)),
    ),
    "VEXO_ABI_ISO_CONTRACT_FAIL": (("stage", _enum(ABIISO_STAGES)), ("ret", _s(I32_MIN, I32_MAX))),
}

# detbench writes no marker when it fails; it writes one of these lines
# instead. The key is the line's text, the value its failure name.
DETBENCH_FAILURES = {
    "detbench: mode baseline|det": "mode",
    "detbench: burst must be positive integer": "burst_word",
    "detbench: prefault events failed": "prefault",
    "detbench: pin events failed": "pin",
    "detbench: burst failed": "burst",
}
DETBENCH_READ_FAILED = "detbench read failed: "
DETBENCH_FAILURE_MARKER = "detbench_failed"

# A marker token starts at a word boundary: a VEXO_ name in upper case, or
# the shell's first start-up line, which has no VEXO_ prefix.
_TOKEN = re.compile(r"(?<![A-Za-z0-9_])(VEXO_[A-Z0-9_]*[A-Z0-9]|SHELL_SPAWN_OK)")
_UNSIGNED = re.compile(r"0|[1-9][0-9]*")
_SIGNED = re.compile(r"0|-?[1-9][0-9]*")
_NAME = re.compile(r"[a-z_]+")
# CSI, OSC ended by BEL or ST, and the two-byte escapes. The 8-bit CSI
# (byte 0x9b) is left alone: it is also a UTF-8 continuation byte, and
# taking it for an escape would swallow the text after it.
_ANSI = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[ -/]*[0-~]|\x1b$")
# What may stand before a marker at the start of its line: prompts, and the
# control bytes a console adds (NUL padding, form feed after a clear).
_LEAD = re.compile(r"^(?:# |[\x00-\x1f ])*")


@dataclasses.dataclass
class Marker:
    log: str
    line: int
    name: str
    fields: dict
    text: str

    def to_json(self):
        return {"line": self.line, "marker": self.name, "fields": self.fields}


@dataclasses.dataclass
class Problem:
    log: str
    line: int
    kind: str  # "malformed", "unknown" or "overlong"
    text: str  # the line from where the problem starts, cut to TEXT_LIMIT
    reason: str
    more: int = 0  # further problems on the same line, counted, not listed

    def describe(self):
        what = {"malformed": "malformed marker", "unknown": "unknown marker", "overlong": "line too long"}[self.kind]
        return f"{self.log}:{self.line}: {what}: {self.full_reason()}: {_visible(self.text)}"

    def full_reason(self):
        if not self.more:
            return self.reason
        return f"{self.reason} (and {self.more} more problem{'s' if self.more != 1 else ''} on this line)"

    def case_name(self):
        if self.kind == "overlong":
            return f"line {self.line} too long"
        return f"{self.kind} marker at line {self.line}"

    def to_json(self):
        return {"line": self.line, "kind": self.kind, "text": self.text, "reason": self.full_reason()}


def _visible(text):
    return "".join(c if " " <= c <= "~" else f"\\x{ord(c):02x}" for c in text)


# A console line is at most LINE_LIMIT bytes: a longer one (a capture of
# garbage, a flood of NUL padding with no line feed) is cut there, the rest
# up to its line feed skipped and the cut reported, so that memory stays
# bounded by this limit and not by the input. A marker line is under 200
# bytes. A problem quotes at most TEXT_LIMIT characters of its line, and a
# log lists at most PROBLEM_LIMIT problems (the rest are counted), so that
# the diagnostics stay bounded too.
LINE_LIMIT = 65536
TEXT_LIMIT = 160
PROBLEM_LIMIT = 1000


def _quote(segment, start):
    """segment[start:] as a problem quotes it: cut to TEXT_LIMIT characters."""
    if len(segment) - start <= TEXT_LIMIT:
        return segment[start:]
    return segment[start : start + TEXT_LIMIT] + f"... ({len(segment) - start - TEXT_LIMIT} more)"


def clean_line(raw):
    """A captured line as the shell wrote it: escapes removed, split at
    carriage returns (a serial console ends its lines with CR LF, and a
    lone CR returns to the start of the same line)."""
    text = raw.decode("latin-1")
    text = _ANSI.sub("", text)
    return text.split("\r")


# Longer than any 64-bit value: such a number is out of range unread (and
# int() refuses strings of thousands of digits anyway).
_DIGITS_LIMIT = 21


def _parse_fields(layout, text, pos):
    """Parses the ' name=value' pairs of text from pos on, in the layout's
    order and form. Returns (fields, None) or (None, reason). Works in
    place, without copying the rest of the line, so that a line with many
    marker names is read in linear time."""
    fields = {}
    base = pos  # columns count from the end of the marker's name
    for name, kind in layout:
        head = f" {name}="
        if not text.startswith(head, pos):
            got = text[pos : pos + len(head) + 8]
            return None, f"expected '{head}' at column {pos - base + 1}, found '{_visible(got)}'" if got else f"missing field '{name}'"
        pos += len(head)
        end = text.find(" ", pos)
        end = len(text) if end < 0 else end
        value = text[pos:end]
        shown = value if len(value) <= TEXT_LIMIT else value[:TEXT_LIMIT] + "..."
        if kind[0] == "enum":
            if value not in kind[1]:
                return None, f"{name}={_visible(shown)} is not one of {', '.join(kind[1])}"
            fields[name] = value
        else:
            pattern = _UNSIGNED if kind[0] == "unsigned" else _SIGNED
            if not pattern.fullmatch(value):
                return None, f"{name}={_visible(shown)} is not {'an unsigned' if kind[0] == 'unsigned' else 'a signed'} decimal"
            lo, hi = (0, kind[2]) if kind[0] == "unsigned" else (kind[1], kind[2])
            number = int(value) if len(value) <= _DIGITS_LIMIT else None
            if number is None or not lo <= number <= hi:
                return None, f"{name}={shown} is out of range"
            fields[name] = number
        pos = end
    if pos != len(text):
        return None, f"unexpected text after the last field: '{_visible(_quote(text, pos))}'"
    return fields, None


CUT_OFF = "no line feed after it (the log ends inside this line)"
LINE_CUT = f"longer than {LINE_LIMIT} bytes: read up to there, the rest of the line skipped"


class LogReader:
    """Collects the markers of one log from bytes fed in reads of any size.
    Memory is bounded by LINE_LIMIT, the markers found and PROBLEM_LIMIT;
    time is linear in the input."""

    def __init__(self, name):
        self.name = name
        self.markers = []
        self.problems = []
        self.unlisted = 0  # problems past PROBLEM_LIMIT, counted only
        self.unlisted_unknown = 0  # how many of them are unknown markers
        self._pending = bytearray()  # the line not yet ended, at most LINE_LIMIT bytes
        self._skipping = False  # inside a line cut at LINE_LIMIT, up to its line feed
        self._line = 0  # lines completed so far
        # The problems reported for the line being scanned: one for unknown
        # markers (which --allow-unknown makes warnings) and one for the rest.
        self._line_problems = {}

    def feed(self, data):
        start = 0
        while start < len(data):
            end = data.find(b"\n", start)
            stop = len(data) if end < 0 else end
            if self._skipping:
                start = stop
            else:
                room = LINE_LIMIT - len(self._pending)
                if stop - start > room:
                    # Cut: what fits is scanned now, as a line whose end is
                    # missing, and the rest up to the line feed is skipped.
                    self._pending += data[start : start + room]
                    self._cut_line()
                    start = stop
                else:
                    self._pending += data[start:stop]
                    start = stop
            if end < 0:
                return
            self._line += 1
            if self._skipping:
                self._skipping = False
            else:
                self._scan(self._line, bytes(self._pending), complete=True)
                self._pending.clear()
            start = end + 1

    def _cut_line(self):
        lineno = self._line + 1
        self._line_problems = {}
        head = clean_line(bytes(self._pending[:TEXT_LIMIT]))[0]
        self._report(lineno, "overlong", _quote(head, 0), LINE_CUT)
        self._scan(lineno, bytes(self._pending), complete=False, cut_reason="the line is cut here", keep_problem=True)
        self._pending.clear()
        self._skipping = True

    def close(self):
        if self._pending:
            self._scan(self._line + 1, bytes(self._pending), complete=False)
            self._pending.clear()
        return self

    def _report(self, lineno, kind, text, reason):
        # One problem per line: the first is listed, the others on the same
        # line are counted in it.
        severity = "unknown" if kind == "unknown" else "malformed"
        if severity in self._line_problems:
            self._line_problems[severity].more += 1
            return
        problem = Problem(self.name, lineno, kind, text, reason)
        self._line_problems[severity] = problem
        if len(self.problems) < PROBLEM_LIMIT:
            self.problems.append(problem)
        else:
            self.unlisted += 1
            self.unlisted_unknown += kind == "unknown"

    def _scan(self, lineno, raw, complete, cut_reason="the log ends inside this line", keep_problem=False):
        if not keep_problem:
            self._line_problems = {}
        # Only the text after the last carriage return of an unended line
        # is cut off; what a CR ended was written whole.
        segments = clean_line(raw)
        for i, segment in enumerate(segments):
            ended = complete or i + 1 < len(segments)
            found = len(self.markers)
            self._scan_segment(lineno, segment, ended, cut_reason)
            if not ended:
                # The shell ends every marker with a line feed: without it,
                # the last field may have lost digits (bytes=25 of 256).
                for marker in self.markers[found:]:
                    self._report(lineno, "malformed", marker.text, CUT_OFF if cut_reason.startswith("the log") else f"cut: {cut_reason}")
                del self.markers[found:]

    def _scan_segment(self, lineno, segment, complete, cut_reason):
        lead = _LEAD.match(segment).end()
        if segment.startswith("detbench", lead) and self._detbench_failure(lineno, segment[lead : lead + TEXT_LIMIT + 1]):
            return
        # A known prefix is taken wherever it starts a word, so that a marker
        # glued to the rest of a kernel message is still read (or reported).
        # An unknown VEXO_ name counts only where a marker would start its
        # line: kernel messages may well mention VEXO_ names of their own.
        pos = 0
        while True:
            match = _TOKEN.search(segment, pos)
            if not match:
                return
            name = match.group(1)
            if name not in MARKERS:
                if match.start() == lead:
                    self._report(lineno, "unknown", _quote(segment, match.start()), f"unknown prefix {_quote(name, 0)}")
                pos = match.end()
                continue
            fields, reason = _parse_fields(MARKERS[name], segment, match.end())
            if fields is None:
                if not complete:
                    reason += f" ({cut_reason})"
                self._report(lineno, "malformed", _quote(segment, match.start()), reason)
                pos = match.end()
                continue
            self.markers.append(Marker(self.name, lineno, name, fields, segment[match.start() :]))
            return

    def _detbench_failure(self, lineno, body):
        # body is at most TEXT_LIMIT + 1 characters: longer is no line of
        # detbench's and is quoted cut.
        if body in DETBENCH_FAILURES:
            fields = {"failure": DETBENCH_FAILURES[body], "ret": None}
        elif body.startswith(DETBENCH_READ_FAILED):
            value = body[len(DETBENCH_READ_FAILED) :]
            if not _SIGNED.fullmatch(value):
                self._report(lineno, "malformed", _quote(body, 0), f"result '{_visible(value)}' is not a signed decimal")
                return True
            if len(value) > _DIGITS_LIMIT or not I32_MIN <= int(value) <= I32_MAX:
                self._report(lineno, "malformed", _quote(body, 0), f"result {value} is out of range")
                return True
            fields = {"failure": "read", "ret": int(value)}
        elif body.startswith("detbench:") or body.startswith("detbench read"):
            self._report(lineno, "malformed", _quote(body, 0), "not a failure line detbench writes")
            return True
        else:
            return False  # the echo of a typed command, say
        self.markers.append(Marker(self.name, lineno, DETBENCH_FAILURE_MARKER, fields, body))
        return True


def read_log(name, data, chunks=None):
    """Reads a whole log; chunks (offsets) split it into reads, for tests."""
    reader = LogReader(name)
    start = 0
    for cut in sorted(set(chunks or ())):
        reader.feed(data[start:cut])
        start = cut
    reader.feed(data[start:])
    return reader.close()


READ_SIZE = 65536


class OutputError(Exception):
    """An output could not be written: what (an option, 'standard output')
    and why (the system's message)."""

    def __init__(self, what, why):
        super().__init__(f"{what}: {why}")
        self.what, self.why = what, why


def read_stream(name, fileobj, tee=None, on_tee_error=None):
    """Reads a log as it comes. tee gets each read as it is; when it fails
    (a closed pipe, a full disk) on_tee_error is told once and the log is
    read to its end all the same."""
    reader = LogReader(name)
    fd = fileobj.fileno()
    while True:
        data = os.read(fd, READ_SIZE)
        if not data:
            break
        if tee is not None:
            try:
                tee.write(data)
                tee.flush()
            except OSError as e:
                tee = None
                if on_tee_error is not None:
                    on_tee_error(e)
        reader.feed(data)
    return reader.close()


# Verdicts ------------------------------------------------------------------


@dataclasses.dataclass
class TestCase:
    name: str
    classname: str
    status: str  # "passed", "failed" or "skipped"
    message: str = ""
    detail: str = ""
    line: int = 0

    def to_json(self):
        return {"name": self.name, "class": self.classname, "status": self.status, "message": self.message, "line": self.line}


@dataclasses.dataclass
class Limits:
    """Per-mode thresholds in ticks; None means no limit."""

    max_p99: dict
    max_max: dict

    @staticmethod
    def none():
        return Limits({}, {})

    def get(self, which, mode):
        table = self.max_p99 if which == "p99" else self.max_max
        return table.get(mode, table.get(None))


def _detbench_checks(fields, limits):
    f = fields
    wrong = []
    if not 1 <= f["burst"] <= 4096:
        wrong.append(f"burst={f['burst']} is outside 1..4096")
    if f["samples"] > f["burst"]:
        wrong.append(f"samples={f['samples']} exceeds burst={f['burst']}")
    elif f["drop"] != f["burst"] - f["samples"]:
        wrong.append(f"drop={f['drop']} is not burst - samples = {f['burst'] - f['samples']}")
    values = [f[p] for p in PERCENTILES]
    if any(a > b for a, b in zip(values, values[1:])):
        wrong.append("percentiles are not in ascending order up to max")
    if f["samples"] == 0 and any(values):
        wrong.append("latencies without samples")
    if wrong:
        return "inconsistent marker: " + "; ".join(wrong)
    mode = f["mode"]
    if mode == "det" and f["drop"] > 0:
        return f"det mode dropped {f['drop']} of {f['burst']} events"
    for which, flag in (("p99", "--max-p99"), ("max", "--max-max")):
        limit = limits.get(which, mode)
        if limit is not None and f[which] > limit:
            return f"{which}={f[which]} ticks is above {flag} {limit} for {mode} mode"
    return ""


def verdicts(reader, limits):
    """The test cases of one log, in the order of the log."""
    cases = []
    counts = {"abimem": 0, "abiiso": 0, "detbench": 0}
    startup_state = None  # None: no start-up seen; "spawned": waiting for the second
    startups = 0

    def startup_case(status, message, line):
        nonlocal startups
        startups += 1
        name = "startup" if startups == 1 else f"startup #{startups}"
        cases.append(TestCase(name, "vexo.startup", status, message, line=line))

    for m in reader.markers:
        if m.name == "SHELL_SPAWN_OK":
            if startup_state == "spawned":
                startup_case("failed", "SHELL_SPAWN_OK was not followed by VEXO_ABI_SHELL_OK", spawn_line)
            startup_state, spawn_line = "spawned", m.line
            continue
        if startup_state == "spawned":
            if m.name == "VEXO_ABI_SHELL_OK":
                startup_case("passed", "", spawn_line)
                startup_state = "done"
                continue
            startup_case("failed", f"SHELL_SPAWN_OK was followed by {m.name}, not VEXO_ABI_SHELL_OK", spawn_line)
            startup_state = "done"
        if m.name == "VEXO_ABI_SHELL_OK":
            startup_case("failed", "VEXO_ABI_SHELL_OK without SHELL_SPAWN_OK before it", m.line)
            startup_state = "done"
            continue
        if m.name.startswith("VEXO_ABI_MEM_PREFAULT_PIN"):
            counts["abimem"] += 1
            case = TestCase(f"abimem #{counts['abimem']}", "vexo.abimem", "passed", detail=m.text, line=m.line)
            if m.name.endswith("_FAIL"):
                stage, ret = m.fields["stage"], m.fields["ret"]
                case.status = "failed"
                case.message = f"stage {stage}: the kernel returned {ret} (expected {ABIMEM_STAGES[stage]})"
            cases.append(case)
        elif m.name.startswith("VEXO_ABI_ISO_CONTRACT"):
            counts["abiiso"] += 1
            case = TestCase(f"abiiso #{counts['abiiso']}", "vexo.abiiso", "passed", detail=m.text, line=m.line)
            if m.name.endswith("_FAIL"):
                stage, ret = m.fields["stage"], m.fields["ret"]
                case.status = "failed"
                case.message = f"stage {stage}: the kernel returned {ret} (expected {ABIISO_STAGES[stage]})"
            elif m.fields["control_cpu"] < 0 or m.fields["isolated_cpu"] < 0:
                # The probe found no pair of a control and an isolated CPU
                # and made no test; its line tells so by a -1.
                missing = "control" if m.fields["control_cpu"] < 0 else "isolated"
                case.status = "skipped"
                case.message = f"no test made: no {missing} CPU among cpus={m.fields['cpus']}"
            cases.append(case)
        elif m.name == "VEXO_DET_BENCH":
            counts["detbench"] += 1
            case = TestCase(f"detbench #{counts['detbench']} {m.fields['mode']}", "vexo.detbench", "passed", detail=m.text, line=m.line)
            message = _detbench_checks(m.fields, limits)
            if message:
                case.status, case.message = "failed", message
            cases.append(case)
        elif m.name == DETBENCH_FAILURE_MARKER:
            counts["detbench"] += 1
            cases.append(
                TestCase(f"detbench #{counts['detbench']}", "vexo.detbench", "failed", f"no marker: {m.text}", detail=m.text, line=m.line)
            )
    if startup_state == "spawned":
        startup_case("failed", "SHELL_SPAWN_OK was not followed by VEXO_ABI_SHELL_OK", spawn_line)
    if startups == 0:
        cases.insert(0, TestCase("startup", "vexo.startup", "failed", "no start-up markers in the log"))
    for p in reader.problems:
        cases.append(TestCase(p.case_name(), "vexo.markers", "failed", p.full_reason(), detail=p.text, line=p.line))
    cases.sort(key=lambda c: c.line)  # stable: a missing start-up stays first
    if reader.unlisted:
        cases.append(TestCase("more problems", "vexo.markers", "failed", unlisted_message(reader)))
    return cases


def unlisted_message(reader):
    return f"{reader.unlisted} more problem{'s' if reader.unlisted != 1 else ''} after the first {PROBLEM_LIMIT}, not listed"


# Outputs -------------------------------------------------------------------


def to_json(results):
    return {
        "passed": all(c.status != "failed" for _, cases in results for c in cases),
        "logs": [
            {
                "log": reader.name,
                "markers": [m.to_json() for m in reader.markers],
                "problems": [p.to_json() for p in reader.problems],
                "unlisted_problems": reader.unlisted,
                "testcases": [c.to_json() for c in cases],
            }
            for reader, cases in results
        ],
    }


def to_junit(results):
    root = ET.Element("testsuites")
    total = {"tests": 0, "failures": 0, "skipped": 0}
    for reader, cases in results:
        failed = sum(c.status == "failed" for c in cases)
        skipped = sum(c.status == "skipped" for c in cases)
        suite = ET.SubElement(
            root,
            "testsuite",
            name=reader.name,
            tests=str(len(cases)),
            failures=str(failed),
            errors="0",
            skipped=str(skipped),
            time="0",
        )
        for c in cases:
            el = ET.SubElement(suite, "testcase", name=c.name, classname=c.classname, time="0")
            where = f"{reader.name}:{c.line}: " if c.line else f"{reader.name}: "
            if c.status == "failed":
                ET.SubElement(el, "failure", message=c.message, type=c.classname).text = where + _visible(c.detail or c.message)
            elif c.status == "skipped":
                ET.SubElement(el, "skipped", message=c.message)
            if c.detail and c.status != "failed":
                ET.SubElement(el, "system-out").text = where + _visible(c.detail)
        total["tests"] += len(cases)
        total["failures"] += failed
        total["skipped"] += skipped
    for key, value in total.items():
        root.set(key, str(value))
    root.set("errors", "0")
    ET.indent(root)
    return ET.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


def detbench_runs(readers):
    """Every VEXO_DET_BENCH marker per mode, as (label, fields), in log order."""
    runs = {mode: [] for mode in MODES}
    for reader in readers:
        benches = [m for m in reader.markers if m.name == "VEXO_DET_BENCH"]
        stem = os.path.splitext(os.path.basename(reader.name))[0] or reader.name
        for mode in MODES:
            mine = [m for m in benches if m.fields["mode"] == mode]
            for k, m in enumerate(mine, 1):
                label = stem if len(mine) == 1 else f"{stem}#{k}"
                runs[mode].append((label, m.fields))
    return runs


# The latency distribution's x axis counts nines: percentile q sits at
# -log10(1 - q/100), so p99 at 2, p99.9 at 3, p99.99 at 4, p99.999 at 5;
# max, the 100th percentile, has no finite place and stands one step past
# the last at the right end.
LEGEND_LIMIT = 30
NINES = {"p99": 2.0, "p999": 3.0, "p9999": 4.0, "p99999": 5.0, "max": 6.0}


def chart_series(readers):
    """The lines of the latency chart: one per run, where runs of one mode
    with the same latencies share a line (they would lie on top of each
    other) and its legend entry names them all. Each: mode, runs (label
    and fields of each), and xs and ys, the points on the nines scale
    (none for runs without samples, which share a legend entry too)."""
    series = []
    for mode, runs in detbench_runs(readers).items():
        by_values = {}
        for label, fields in runs:
            key = tuple(fields[p] for p in PERCENTILES) if fields["samples"] > 0 else None
            if key not in by_values:
                # A run without samples has only zeros, which a log scale cannot show.
                xs, ys = ([NINES[p] for p in PERCENTILES], list(key)) if key else ([], [])
                by_values[key] = dict(mode=mode, runs=[], xs=xs, ys=ys)
                series.append(by_values[key])
            by_values[key]["runs"].append((label, fields))
    return series


def _legend_label(line):
    groups = {}  # the runs of the line by their counts
    for label, f in line["runs"]:
        groups.setdefault((f["samples"], f["drop"]), []).append(label)
    text = "; ".join(f"{', '.join(labels)}: samples={samples} drop={drop}" for (samples, drop), labels in groups.items())
    if not line["xs"]:
        text += " (no samples: not drawn)"
    elif len(line["runs"]) > 1:
        text += f" ({len(line['runs'])} runs, the same latencies)"
    return f"{line['mode']} {text}"


def write_chart(path, readers):
    """detbench's latency distribution as latency tools draw it: the
    percentile on a nines scale across, the latency on a log scale up, one
    line per run (runs with the same numbers share one), det in blues and
    baseline in oranges, each line its own shade and its own legend entry.
    SVG output names each line's group run-MODE-K, K counting from 1 in
    each mode."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    matplotlib.rcParams["svg.fonttype"] = "none"
    matplotlib.rcParams["svg.hashsalt"] = "vexo-markers"
    series = chart_series(readers)
    palettes = {"det": plt.get_cmap("Blues"), "baseline": plt.get_cmap("Oranges")}
    shapes = ("o", "s", "^", "v", "D", "P", "X", "<", ">", "*")
    # The legend names at most LEGEND_LIMIT lines, so that the figure's
    # size stays bounded however many runs a log holds.
    fig, ax = plt.subplots(figsize=(11, 6.5 + 0.22 * min(len(series), LEGEND_LIMIT + 1)))
    count = {mode: 0 for mode in MODES}
    total = {mode: sum(line["mode"] == mode for line in series) for mode in MODES}
    drew = False
    for line in series:
        mode = line["mode"]
        k = count[mode]
        count[mode] += 1
        # Shades from dark to light across a mode's lines, none too pale.
        shade = 0.9 - 0.5 * (k / max(1, total[mode] - 1)) if total[mode] > 1 else 0.75
        # det's lines are wider and drawn first: where a baseline run has
        # the same latencies, det still shows around it.
        ax.plot(
            line["xs"],
            line["ys"],
            color=palettes[mode](shade) if line["xs"] else "gray",
            marker=shapes[k % len(shapes)],
            markersize=7 if mode == "det" else 5,
            linewidth=4 if mode == "det" else 2,
            zorder=2 if mode == "det" else 3,
            label=_legend_label(line) if len(ax.lines) < LEGEND_LIMIT else "_nolegend_",
            gid=f"run-{mode}-{k + 1}",
        )
        drew = drew or bool(line["xs"])
    if len(series) > LEGEND_LIMIT:
        more = len(series) - LEGEND_LIMIT
        ax.plot([], [], linestyle="none", label=f"and {more} more line{'s' if more != 1 else ''}, not named in this legend")
    if not series:
        ax.text(0.5, 0.5, "no detbench runs", ha="center", va="center", transform=ax.transAxes)
    if drew:
        ax.set_yscale("log")
        # Whole decades at both ends, labelled in plain ticks, so that each
        # line's height can be read off the axis.
        values = [y for line in series for y in line["ys"]]
        low, high = math.floor(math.log10(min(values))), math.ceil(math.log10(max(values)))
        ax.set_ylim(10.0**low, 10.0 ** max(high, low + 1))
        ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda y, _: f"{y:,.0f}" if y >= 1 else f"{y:g}"))
    ax.set_xticks([NINES[p] for p in PERCENTILES], [PERCENTILE_LABELS[p] for p in PERCENTILES])
    ax.set_xlim(NINES["p99"] - 0.25, NINES["max"] + 0.25)
    ax.set_xlabel("percentile (nines scale: each step one more 9)")
    ax.set_ylabel("latency (counter ticks, log scale)")
    ax.set_title("detbench latency by percentile, per run")
    ax.grid(True, which="both", alpha=0.3)
    if series:
        # Below the plot, so that it never hides a line.
        ax.legend(fontsize="small", loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=1)
    fig.tight_layout()
    ext = os.path.splitext(path)[1].lower()
    fig.savefig(path, format=ext[1:], metadata={"Date": None} if ext == ".svg" else None)
    plt.close(fig)


# Command line --------------------------------------------------------------


def _threshold(text):
    mode, sep, value = text.rpartition("=")
    if sep and mode not in MODES:
        raise argparse.ArgumentTypeError(f"mode must be one of {', '.join(MODES)}: {text!r}")
    if not _UNSIGNED.fullmatch(value):
        raise argparse.ArgumentTypeError(f"not a tick count: {text!r}")
    return (mode or None, int(value))


def _chart_path(text):
    if os.path.splitext(text)[1].lower() not in (".svg", ".png"):
        raise argparse.ArgumentTypeError(f"chart file must end in .svg or .png: {text!r}")
    return text


# Exit statuses (tools/markers/README.md).
EXIT_PASSED = 0  # every test case passed or was skipped
EXIT_FAILED = 1  # a test case failed, or a malformed or unknown marker was seen
EXIT_USAGE = 2  # a usage error, or a log that cannot be read
EXIT_OUTPUT = 3  # an output could not be written (all of it): a full disk, a closed pipe
EPILOG = (
    "Exit status: 0 every test case passed or was skipped, 1 a test case failed or a malformed or unknown marker or a "
    "line too long was seen, 2 a usage error, an unreadable log or an output that would overwrite a log or another "
    "output, 3 an output (standard output, --tee, --json, --junit, --chart) could not be written, told in one line; "
    "3 wins over 0 and 1: the results were not all delivered."
)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="vexo-markers",
        description="Reads VEXO console logs and reports the shell's markers as results.",
        epilog=EPILOG,
    )
    p.add_argument("logs", nargs="*", metavar="LOG", help="console logs; '-' or none: standard input")
    p.add_argument("--json", metavar="FILE", help="write every marker with its fields, per log")
    p.add_argument("--junit", metavar="FILE", help="write JUnit XML, one test suite per log")
    p.add_argument("--chart", metavar="FILE", type=_chart_path, help="write detbench's latency distribution per run as SVG or PNG")
    p.add_argument("--max-p99", metavar="[MODE=]TICKS", type=_threshold, action="append", default=[], help="fail a detbench run whose p99 is above TICKS (per mode with det= or baseline=)")
    p.add_argument("--max-max", metavar="[MODE=]TICKS", type=_threshold, action="append", default=[], help="fail a detbench run whose max is above TICKS")
    p.add_argument("--allow-unknown", action="store_true", help="report unknown VEXO_ markers without failing")
    p.add_argument("--tee", action="store_true", help="copy standard input to standard output as it is read (the summary goes to standard error)")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary")
    return p.parse_args(argv)


def _regular(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


def _regular_fd(stream):
    try:
        st = os.fstat(stream.fileno())
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None  # not a descriptor (a test's buffer)
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


def _clashes(args, stdin, stdout):
    """An output that would overwrite a log, or another output, or --tee
    appending to the file it reads: refused before anything is read or
    written."""
    logs = {}
    for path in args.logs or ["-"]:
        key = _regular(path) if path != "-" else _regular_fd(stdin)
        if key:
            logs.setdefault(key, path if path != "-" else "on standard input")
    if args.tee and "-" in (args.logs or ["-"]):
        key = _regular_fd(stdout)
        if key and key in logs:
            return f"--tee: standard output is the log {logs[key]}; the copy would never end"
    outputs = {}
    for flag, path in (("--json", args.json), ("--junit", args.junit), ("--chart", args.chart)):
        key = _regular(path) if path else None
        if not key:
            continue
        if key in logs:
            return f"{flag} {path}: is the log {logs[key]}; refusing to overwrite it"
        if key in outputs:
            return f"{flag} {path}: is also {outputs[key]}'s file"
        outputs[key] = flag
    return None


def run(args, stdin=None, stdout=None, stderr=None):
    stdin = stdin or sys.stdin
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr
    limits = Limits(dict(args.max_p99), dict(args.max_max))
    failed_outputs = []  # each output that failed, reported once

    def say(line):
        try:
            stderr.write(line + "\n")
            stderr.flush()
        except OSError as e:
            if "standard error" not in failed_outputs:
                failed_outputs.append("standard error")  # nowhere left to say so

    def output_failed(what, error):
        if what not in failed_outputs:
            failed_outputs.append(what)
            say(f"vexo-markers: {what}: {error.strerror or error}")

    clash = _clashes(args, stdin, stdout)
    if clash:
        say(f"vexo-markers: {clash}")
        return EXIT_USAGE
    readers = []
    for path in args.logs or ["-"]:
        if path == "-":
            tee = stdout.buffer if args.tee else None
            source = stdin.buffer if hasattr(stdin, "buffer") else stdin
            try:
                readers.append(read_stream("stdin", source, tee, lambda e: output_failed("standard output", e)))
            except OSError as e:
                say(f"vexo-markers: standard input: {e.strerror}")
                return EXIT_USAGE
            continue
        try:
            with open(path, "rb") as f:
                readers.append(read_stream(path, f))
        except OSError as e:
            say(f"vexo-markers: {path}: {e.strerror}")
            return EXIT_USAGE
    results = []
    for reader in readers:
        for p in reader.problems:
            if p.kind == "unknown" and args.allow_unknown:
                say("warning: " + p.describe())
            else:
                say(p.describe())
        if args.allow_unknown and reader.unlisted_unknown:
            more = reader.unlisted_unknown
            say(f"warning: {reader.name}: {more} more unknown marker{'s' if more != 1 else ''} after the first {PROBLEM_LIMIT} problems, not listed")
            reader.unlisted -= more
            reader.unlisted_unknown = 0
        if reader.unlisted:
            say(f"{reader.name}: {unlisted_message(reader)}")
        if args.allow_unknown:
            reader.problems = [p for p in reader.problems if p.kind != "unknown"]
        results.append((reader, verdicts(reader, limits)))

    def write_text(flag, path, text):
        try:
            with open(path, "w") as f:
                f.write(text)
        except OSError as e:
            output_failed(f"{flag} {path}", e)

    if args.json:
        write_text("--json", args.json, json.dumps(to_json(results), indent=1) + "\n")
    if args.junit:
        write_text("--junit", args.junit, to_junit(results))
    if args.chart:
        try:
            write_chart(args.chart, readers)
        except OSError as e:
            output_failed(f"--chart {args.chart}", e)
    failed = [(r, c) for r, cases in results for c in cases if c.status == "failed"]
    if not args.quiet:
        out = stderr if args.tee else stdout
        lines = []
        for reader, cases in results:
            for c in cases:
                line = f"{reader.name}: {c.status.upper():7} {c.name}"
                lines.append(line + (f": {c.message}" if c.message else ""))
        n = sum(len(c) for _, c in results)
        lines.append(f"{n - len(failed)} of {n} test cases passed or skipped, {len(failed)} failed")
        if "standard output" not in failed_outputs or out is not stdout:
            try:
                out.write("\n".join(lines) + "\n")
                out.flush()
            except OSError as e:
                output_failed("standard error" if args.tee else "standard output", e)
    if failed_outputs:
        return EXIT_OUTPUT
    return EXIT_FAILED if failed else EXIT_PASSED


def _quiet_stream(stream):
    """Points a standard stream that failed at /dev/null, so that the
    interpreter's own flush at exit finds nothing to fail on."""
    try:
        stream.flush()
    except OSError:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stream.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            pass


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        status = run(args)
    except KeyboardInterrupt:
        # Ended by Ctrl-C: end as the signal would, without a traceback.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        raise
    _quiet_stream(sys.stdout)
    _quiet_stream(sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
