#!/usr/bin/python3
"""The shell's guest coverage as lines, functions and branches of its sources.

Reads the coverage files the model wrote (sim/engine/coverage.h has their
format), keeps the blocks and edges of the program whose loaded bytes are
those of the given ELF, and maps every instruction of the ELF's functions to
its source line and to the functions it belongs to (inlined ones included)
through the ELF's line table, with llvm-symbolizer.

How the counts are made:
- an instruction ran as many times as the blocks holding it ran, summed;
- a line (lcov DA) ran as many times as its most-run instruction did (a
  line counts when the built shell has code for it, its own or that of a
  function inlined there);
- a function (FNDA) ran as many times as its first instruction did; a
  function inlined into others, as many times as its most-run instruction
  did;
- a conditional branch (b.cond, cbz, cbnz, tbz, tbnz) at A, which always
  ends its block, was taken as often as execution went from the block
  ending at A + 4 to its target, and not taken as often as it went on to
  A + 4 (the recorder's edges). Each branch instruction is one lcov block
  of its line with two branches, taken (0) and not taken (1).

Writes an lcov tracefile, genhtml's report with a notes section (the suites'
status, the suites left out and why, the lines out of reach), the figures as
JSON, and prints the per-file table. Exits 1 when an entry of the
unreachable list is stale (its line ran or has no code, or its branches all
went both ways or are gone) in the build it describes, 0 otherwise.
"""

import argparse
import html
import json
import os
import re
import struct
import subprocess
import sys

SOURCE_DIRS = ("shell/", "runtime/", "start/")
GOAL_LINES = 98.0
GOAL_FUNCTIONS = 100.0
GOAL_BRANCHES = 90.0
VERSION = "vexo-coverage 2"
# The build the unreachable list describes: its lines and branches are those
# of the unoptimised shell. Against another build (the optimised one merges
# and folds lines) its entries are shown, and a stale one is not an error.
NOTES_ELF = "sh.cov.debug.elf"


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def load_segment(path):
    """(hash, vaddr, filesz) of the ELF's one loadable segment."""
    with open(path, "rb") as f:
        img = f.read()
    if img[:4] != b"\x7fELF" or img[4] != 2:
        sys.exit(f"coverage: {path}: not an ELF64 file")
    phoff, = struct.unpack_from("<Q", img, 32)
    phentsize, phnum = struct.unpack_from("<HH", img, 54)
    loads = []
    for i in range(phnum):
        ptype, _, off, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", img, phoff + i * phentsize)
        if ptype == 1:
            loads.append((off, vaddr, filesz))
    if len(loads) != 1:
        sys.exit(f"coverage: {path}: {len(loads)} loadable segments, want 1")
    off, vaddr, filesz = loads[0]
    return fnv1a(img[off:off + filesz]), vaddr, filesz


def parse_coverage(text, programs, name):
    """Adds one file into programs: {(hash, base, size): {"blocks": {(addr, size): n}, "edges": {(from, to): n}}}."""
    cur = None

    def program(key):
        return programs.setdefault(key, {"blocks": {}, "edges": {}})

    for n, line in enumerate(text.splitlines(), 1):
        if not line:
            continue
        words = line.split()
        if words[0] == "vexo-coverage":
            if line != VERSION:
                sys.exit(f"coverage: {name}:{n}: unknown version: {line}")
            continue
        try:
            if words[0] == "program" and len(words) == 4:
                cur = program(tuple(int(w, 16) for w in words[1:]))
                continue
            if cur is None:
                cur = program((0, 0, 0))
            if words[0] == "edge" and len(words) == 4:
                key, count = (int(words[1], 16), int(words[2], 16)), int(words[3], 16)
                table = cur["edges"]
            elif len(words) == 3:
                key, count = (int(words[0], 16), int(words[1], 16)), int(words[2], 16)
                table = cur["blocks"]
                if key[1] == 0 or key[1] % 4:
                    raise ValueError
            else:
                raise ValueError
            if count <= 0:
                raise ValueError
            table[key] = table.get(key, 0) + count
        except ValueError:
            sys.exit(f"coverage: {name}:{n}: malformed line: {line}")


def function_symbols(elf):
    """[(addr, size, name)] of the ELF's functions with a size."""
    out = subprocess.run(["llvm-nm", "-S", "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        words = line.split()
        if len(words) == 4 and words[2] in ("t", "T") and int(words[1], 16) > 0:
            syms.append((int(words[0], 16), int(words[1], 16), words[3]))
    return sorted(set(syms))


# The target is the operand llvm-objdump follows with its symbol: <f+0x..>.
COND_BRANCH = re.compile(r"^\s*([0-9a-f]+):\s+(b\.[a-z]+|cbz|cbnz|tbz|tbnz)\s.*?\b0x([0-9a-f]+)(?:\s+<|$)")


def conditional_branches(elf):
    """{addr: target} of every conditional branch of the ELF's code."""
    out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", elf], check=True, capture_output=True,
                         text=True).stdout
    branches = {}
    for line in out.splitlines():
        m = COND_BRANCH.match(line)
        if m:
            branches[int(m.group(1), 16)] = int(m.group(3), 16)
    return branches


def symbolize(elf, addrs):
    """{addr: [frames, innermost first]} with each frame a dict of llvm-symbolizer's JSON."""
    query = "".join(f"0x{a:x}\n" for a in addrs)
    out = subprocess.run(["llvm-symbolizer", f"--obj={elf}", "--output-style=JSON", "--inlines", "--no-demangle"],
                         input=query, check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        if line.strip():
            rec = json.loads(line)
            result[int(rec["Address"], 16)] = rec["Symbol"]
    return result


def demangle(names):
    """{name: demangled} (lcov's records take the names as they are, up to a comma: mangled)."""
    names = sorted(set(names))
    out = subprocess.run(["llvm-cxxfilt"], input="".join(n + "\n" for n in names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def rel(path, root):
    p = os.path.relpath(os.path.normpath(os.path.join(root, path)), root)
    return None if p.startswith("..") else p


def load_unreachable(path):
    """[(kind, file, line, reason)] from lines `file:line reason` (kind "line": a line with code no test can
    run) and `branch file:line reason` (kind "branch": the ways of the line's conditional branches that no test
    can take); # starts a comment."""
    notes = []
    if not path or not os.path.exists(path):
        return notes
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            kind = "line"
            if line.startswith("branch "):
                kind, line = "branch", line[len("branch "):].lstrip()
            where, _, reason = line.partition(" ")
            file, _, num = where.rpartition(":")
            if not file or not num.isdigit() or not reason.strip():
                sys.exit(f"coverage: {path}:{n}: want '[branch] file:line reason': {raw.strip()}")
            notes.append((kind, file, int(num), reason.strip()))
    return notes


def load_suites(ctest_dir, log, status):
    """The suites' run: {"status": ctest's, "ran": N, "failed": [names], "left_out": [(name, why)]}, from the
    build tree's tests labelled no-coverage (with a second label "no-coverage: why") and ctest's output."""
    if not ctest_dir:
        return None
    out = subprocess.run(["ctest", "--show-only=json-v1", "-L", "^no-coverage$"], cwd=ctest_dir, check=True,
                         capture_output=True, text=True).stdout
    left_out = []
    for t in json.loads(out).get("tests", []):
        labels = next((p["value"] for p in t.get("properties", []) if p["name"] == "LABELS"), [])
        why = [x[len("no-coverage: "):] for x in labels if x.startswith("no-coverage: ")]
        left_out.append((t["name"], "; ".join(why) or "NO REASON GIVEN"))
    text = ""
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            text = f.read()
    m = re.search(r"tests passed, (\d+) tests? failed out of (\d+)", text)
    failed = re.findall(r"^\s*\d+ - (\S+) \(", text.split("The following tests FAILED:")[-1], re.M) \
        if "The following tests FAILED:" in text else []
    code = int(status) if status is not None else 1
    if not m:
        code = code or 1  # no verdict line: the run did not finish
    return {"status": code, "ran": int(m.group(2)) if m else 0, "failed": failed, "left_out": left_out}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elf", required=True, help="the shell with its line table (build/sh.cov.debug.elf)")
    ap.add_argument("--raw", action="append", required=True, help="a coverage file or a directory of them")
    ap.add_argument("--out", required=True, help="report directory")
    ap.add_argument("--root", default=os.getcwd(), help="source root")
    ap.add_argument("--unreachable", help="file:line reason, one a line")
    ap.add_argument("--ctest-dir", help="the build tree whose suites ran (for those left out, and why)")
    ap.add_argument("--ctest-log", help="ctest's output")
    ap.add_argument("--ctest-status", type=int, help="ctest's exit status")
    ap.add_argument("--title", default="VEXO shell: guest coverage of the test suites")
    ap.add_argument("--no-html", action="store_true")
    ap.add_argument("--goal-lines", type=float, default=GOAL_LINES, help="the lines goal, in percent")
    ap.add_argument("--goal-branches", type=float, default=GOAL_BRANCHES, help="the branches goal, in percent")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    os.makedirs(args.out, exist_ok=True)
    suites = load_suites(args.ctest_dir, args.ctest_log, args.ctest_status)

    # The blocks and edges of this very image.
    seg_hash, seg_base, seg_size = load_segment(args.elf)
    programs = {}
    nfiles = 0
    for r in args.raw:
        paths = [os.path.join(r, n) for n in sorted(os.listdir(r))] if os.path.isdir(r) else [r]
        for p in paths:
            if p.endswith(".cov") or not os.path.isdir(r):
                with open(p) as f:
                    parse_coverage(f.read(), programs, p)
                nfiles += 1
    mine = programs.get((seg_hash, seg_base, seg_size), {"blocks": {}, "edges": {}})
    blocks, edges = mine["blocks"], mine["edges"]
    others = sum(len(p["blocks"]) for k, p in programs.items() if k != (seg_hash, seg_base, seg_size))
    ran = {}  # instruction address -> times run
    for (addr, size), n in blocks.items():
        for a in range(addr, addr + size, 4):
            ran[a] = ran.get(a, 0) + n

    # Every instruction of every function, with its source line and the
    # functions (outermost and inlined) it is part of.
    syms = function_symbols(args.elf)
    insns = sorted({a for addr, size, _ in syms for a in range(addr, addr + size, 4)})
    frames = symbolize(args.elf, insns)
    lines = {}  # (file, line) -> times run
    funcs = {}  # (file, start line, name) -> times run
    line_funcs = {}  # (file, line) -> function name, for the notes
    entries = {addr for addr, _, _ in syms}

    def func_key(fm):
        f = rel(fm.get("StartFileName") or fm["FileName"], root)
        return (f, fm.get("StartLine", 0), fm["FunctionName"]) if f and f.startswith(SOURCE_DIRS) else None

    for a in insns:
        fr = frames.get(a) or []
        n = ran.get(a, 0)
        # The instruction's own line, and the line of each call it was
        # inlined into (a call of an inlined function has no code of its own).
        for fm in fr:
            f = rel(fm["FileName"], root) if fm.get("Line", 0) > 0 else None
            if f and f.startswith(SOURCE_DIRS):
                key = (f, fm["Line"])
                lines[key] = max(lines.get(key, 0), n)
                line_funcs.setdefault(key, fm["FunctionName"])
        for i, fm in enumerate(fr):
            key = func_key(fm)
            if not key:
                continue
            if i == len(fr) - 1:
                # The outermost frame: called as often as its entry ran.
                funcs[key] = funcs.get(key, 0) + (n if a in entries else 0)
            else:
                funcs[key] = max(funcs.get(key, 0), n)

    # Conditional branches, both ways, by the edges out of their blocks.
    branches = {}  # (file, line) -> [(addr, times run, taken, not taken)]
    unaccounted = []
    for a, target in sorted(conditional_branches(args.elf).items()):
        fr = frames.get(a) or []
        if not fr or fr[0].get("Line", 0) <= 0:
            continue
        f = rel(fr[0]["FileName"], root)
        if not f or not f.startswith(SOURCE_DIRS):
            continue
        n = ran.get(a, 0)
        taken = edges.get((a + 4, target), 0)
        not_taken = edges.get((a + 4, a + 4), 0) if target != a + 4 else 0
        if taken + not_taken != n:
            unaccounted.append(f"{a:x}")
        branches.setdefault((f, fr[0]["Line"]), []).append((a, n, taken, not_taken))

    pretty = demangle([k[2] for k in funcs] + list(line_funcs.values()))
    line_funcs = {k: pretty[v] for k, v in line_funcs.items()}

    # The ways each branch never went, per line.
    missed = {}
    for (f, n), bs in branches.items():
        for _, runs, t, nt in bs:
            missed[(f, n)] = missed.get((f, n), 0) + (not t) + (not nt)

    # The lines and branches known to be out of every test's reach.
    notes = []
    for kind, file, num, reason in load_unreachable(args.unreachable):
        key = (file, num)
        if kind == "branch":
            if key not in branches:
                status = "STALE: no conditional branch on this line in the built shell"
            elif not missed[key]:
                status = "STALE: every way of its branches was taken"
            else:
                status = f"branch: {missed[key]} of {2 * len(branches[key])} ways never taken"
        elif key not in lines:
            status = "STALE: no code on this line in the built shell"
        elif lines[key]:
            status = f"STALE: reached by the suites ({lines[key]} times)"
        else:
            status = "unreached"
        notes.append((f"{file}:{num}" + (" (branches)" if kind == "branch" else ""), file, num, reason, status))
    listed = {(f, n) for _, f, n, _, s in notes if not s.startswith("branch")}
    listed_branches = {(f, n) for _, f, n, _, s in notes if s.startswith("branch")}
    unreached = sorted(k for k, v in lines.items() if not v)
    unexplained = [k for k in unreached if k not in listed]
    unexplained_branches = sorted(k for k, v in missed.items() if v and k not in listed_branches)

    files = sorted({f for f, _ in lines} | {f for f, _, _ in funcs})
    per_file = []
    for f in files:
        lt = sum(1 for (g, _) in lines if g == f)
        lh = sum(1 for (g, _), v in lines.items() if g == f and v)
        ft = sum(1 for (g, _, _) in funcs if g == f)
        fh = sum(1 for (g, _, _), v in funcs.items() if g == f and v)
        bt = sum(2 * len(b) for (g, _), b in branches.items() if g == f)
        bh = sum((t > 0) + (nt > 0) for (g, _), b in branches.items() if g == f for _, _, t, nt in b)
        per_file.append((f, lh, lt, fh, ft, bh, bt))
    LH, LT, FH, FT, BH, BT = (sum(p[i] for p in per_file) for i in range(1, 7))

    def pct(h, t):
        return round(100.0 * h / t, 2) if t else 100.0

    # lcov tracefile, with every function under its start line.
    info = os.path.join(args.out, "vexo.info")
    with open(info, "w") as o:
        o.write("TN:vexo_shell\n")
        for f, lh, lt, fh, ft, bh, bt in per_file:
            o.write(f"SF:{os.path.join(root, f)}\n")
            fs = sorted((k for k in funcs if k[0] == f), key=lambda k: (k[1], k[2]))
            for _, start, name in fs:
                o.write(f"FN:{start},{name}\n")
            for k in fs:
                o.write(f"FNDA:{funcs[k]},{k[2]}\n")
            o.write(f"FNF:{ft}\nFNH:{fh}\n")
            for (g, n), bs in sorted((k, v) for k, v in branches.items() if k[0] == f):
                for block, (_, runs, taken, not_taken) in enumerate(bs):
                    for branch, c in enumerate((taken, not_taken)):
                        o.write(f"BRDA:{n},{block},{branch},{c if runs else '-'}\n")
            o.write(f"BRF:{bt}\nBRH:{bh}\n")
            for (g, n) in sorted(k for k in lines if k[0] == f):
                o.write(f"DA:{n},{lines[(g, n)]}\n")
            o.write(f"LF:{lt}\nLH:{lh}\nend_of_record\n")

    branch_misses = [f"{f}:{n} {'taken' if i == 0 else 'not taken'}"
                     for (f, n), bs in sorted(branches.items()) for _, runs, t, nt in bs
                     for i, c in enumerate((t, nt)) if not c]
    summary = {
        "lines_reached": LH, "lines_total": LT, "lines_percent": pct(LH, LT),
        "functions_reached": FH, "functions_total": FT, "functions_percent": pct(FH, FT),
        "branches_reached": BH, "branches_total": BT, "branches_percent": pct(BH, BT),
        "goal_lines_percent": args.goal_lines, "goal_functions_percent": GOAL_FUNCTIONS,
        "goal_branches_percent": args.goal_branches,
        "unreached_lines": [f"{f}:{n}" for f, n in unreached],
        "unreached_unexplained": [f"{f}:{n}" for f, n in unexplained],
        "unreached_functions": [f"{f}:{s} {pretty[n]}" for (f, s, n), v in sorted(funcs.items()) if not v],
        "branches_missed": branch_misses,
        "branches_missed_unexplained": [f"{f}:{n}" for f, n in unexplained_branches],
        "branches_unaccounted": unaccounted,
        "stale_notes": [w for w, _, _, _, s in notes if s.startswith("STALE")],
        "coverage_files": nfiles, "blocks": len(blocks), "edges": len(edges), "other_program_blocks": others,
        "suites": suites,
        "files": {f: {"lines_reached": lh, "lines_total": lt, "functions_reached": fh, "functions_total": ft,
                      "branches_reached": bh, "branches_total": bt}
                  for f, lh, lt, fh, ft, bh, bt in per_file},
    }
    with open(os.path.join(args.out, "summary.json"), "w") as o:
        json.dump(summary, o, indent=2)
        o.write("\n")

    source_cache = {}

    def source_line(f, n):
        if f not in source_cache:
            try:
                with open(os.path.join(root, f), errors="replace") as s:
                    source_cache[f] = s.read().splitlines()
            except OSError:
                source_cache[f] = []
        src = source_cache[f]
        return src[n - 1].strip() if 0 < n <= len(src) else ""

    with open(os.path.join(args.out, "unreached.txt"), "w") as o:
        for f, n in unreached:
            why = next((r for _, g, m, r, s in notes if (g, m) == (f, n) and not s.startswith("branch")),
                       "NOT EXPLAINED")
            o.write(f"{f}:{n}\t{line_funcs.get((f, n), '')}\t{why}\t{source_line(f, n)}\n")
        for b in branch_misses:
            f, _, rest = b.partition(":")
            n, _, way = rest.partition(" ")
            why = next((r for _, g, m, r, s in notes if (g, m) == (f, int(n)) and s.startswith("branch")),
                       "NOT EXPLAINED")
            o.write(f"{f}:{n}\tbranch never {way}\t{why}\t{source_line(f, int(n))}\n")

    suites_failed = bool(suites and suites.get("status"))
    if not args.no_html:
        genhtml(args, info, root, notes, unexplained, unexplained_branches, line_funcs, source_line, suites, summary)

    # The table.
    w = max([len("file")] + [len(p[0]) for p in per_file])
    print(f"{'file':<{w}}  {'lines':>13} {'%':>7}  {'functions':>9} {'%':>7}  {'branches':>11} {'%':>7}")
    for f, lh, lt, fh, ft, bh, bt in per_file:
        print(f"{f:<{w}}  {lh:>6}/{lt:<6} {pct(lh, lt):>7.2f}  {fh:>4}/{ft:<4} {pct(fh, ft):>7.2f}  "
              f"{bh:>5}/{bt:<5} {pct(bh, bt):>7.2f}")
    print(f"{'total':<{w}}  {LH:>6}/{LT:<6} {pct(LH, LT):>7.2f}  {FH:>4}/{FT:<4} {pct(FH, FT):>7.2f}  "
          f"{BH:>5}/{BT:<5} {pct(BH, BT):>7.2f}")
    met = lambda ok: "met" if ok else "NOT MET"  # noqa: E731
    print(f"goals: lines >= {args.goal_lines}%: {met(pct(LH, LT) >= args.goal_lines)}; "
          f"every function: {met(FH == FT)}; branches >= {args.goal_branches}%: "
          f"{met(pct(BH, BT) >= args.goal_branches)}")
    print(f"{len(unreached)} lines unreached, {len(unexplained)} of them not in {args.unreachable}; "
          f"{len(branch_misses)} ways of branches never taken, on "
          f"{sum(1 for v in missed.values() if v) - len(unexplained_branches)} lines "
          f"listed there and {len(unexplained_branches)} not; {len(summary['stale_notes'])} stale notes "
          f"(list: {os.path.join(args.out, 'unreached.txt')})")
    for s in summary["unreached_functions"]:
        print(f"  function unreached: {s}")
    if unaccounted:
        print(f"  {len(unaccounted)} branch instructions ran more often than their edges say "
              f"(a run resumed elsewhere after them): {' '.join(unaccounted[:10])}")
    if suites_failed:
        print(f"coverage: SUITES FAILED: {', '.join(suites.get('failed') or ['(see the log)'])}")
    if not blocks:
        print(f"coverage: no blocks of this image in {nfiles} files", file=sys.stderr)
    for where, _, _, _, status in notes:
        if status.startswith("STALE"):
            print(f"coverage: {args.unreachable}: {where} is {status}", file=sys.stderr)
    if summary["stale_notes"] and os.path.basename(args.elf) != NOTES_ELF:
        print(f"coverage: the notes describe {NOTES_ELF}, not {os.path.basename(args.elf)}: stale entries are "
              "not an error here", file=sys.stderr)
        return 0
    return 1 if summary["stale_notes"] else 0


def genhtml(args, info, root, notes, unexplained, unexplained_branches, line_funcs, source_line, suites, summary):
    title = args.title
    if suites and suites.get("status"):
        title += " (SUITES FAILED: the figures are of an incomplete run)"
    r = subprocess.run(["genhtml", "--quiet", "--output-directory", args.out, "--title", title,
                        "--prefix", root, "--demangle-cpp", "--function-coverage", "--branch-coverage", "--legend", info],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        sys.exit("coverage: genhtml failed")
    parts = []
    # The suites' verdict first: figures of a failed run are not the suites'.
    if suites:
        if suites.get("status"):
            failed = ", ".join(suites.get("failed") or []) or "see ctest.log"
            parts.append(f"<h2 id=\"suites\" style=\"color:#c00\">SUITES FAILED: {html.escape(failed)}</h2>\n"
                         f"<p>ctest exited {suites['status']}; the figures above count only what ran.</p>\n")
        else:
            parts.append(f"<h2 id=\"suites\">Suites: all {suites.get('ran', 0)} passed</h2>\n")
        left = suites.get("left_out") or []
        if left:
            parts.append("<p>Left out of the coverage run (ctest label <code>no-coverage</code>, set in "
                         "tests/CMakeLists.txt with the reason):</p>\n<ul>\n" +
                         "".join(f"<li><code>{html.escape(n)}</code>: {html.escape(w)}</li>\n" for n, w in left) +
                         "</ul>\n")
    parts.append("<p>Counts: an instruction ran as often as the blocks holding it ran; a line as often as its "
                 "most-run instruction; a function as often as its first instruction; a conditional branch was "
                 "taken as often as execution went from its block to its target (lcov's branch 0), and not taken as often as it "
                 "went on to the next instruction (branch 1); each branch instruction of a line is a block of "
                 "its own, in address order (tools/coverage/report.py).</p>\n")
    if summary["branches_unaccounted"]:
        parts.append(f"<p>{len(summary['branches_unaccounted'])} branch instructions ran more often than their "
                     "edges say (a run resumed elsewhere right after them).</p>\n")
    # What is out of reach by design and why, the stale entries, and the
    # lines nobody explained.
    rows = []
    for where, f, n, reason, status in notes:
        rows.append(f"<tr><td class=\"coverFile\">{html.escape(where)}</td><td>{html.escape(status)}</td>"
                    f"<td>{html.escape(reason)}</td><td><code>{html.escape(source_line(f, n))}</code></td></tr>")
    for f, n in unexplained:
        rows.append(f"<tr><td class=\"coverFile\">{html.escape(f)}:{n}</td><td>unreached, not explained</td>"
                    f"<td>{html.escape(line_funcs.get((f, n), ''))}</td>"
                    f"<td><code>{html.escape(source_line(f, n))}</code></td></tr>")
    for f, n in unexplained_branches:
        rows.append(f"<tr><td class=\"coverFile\">{html.escape(f)}:{n} (branches)</td>"
                    "<td>a way never taken, not explained</td>"
                    f"<td>{html.escape(line_funcs.get((f, n), ''))}</td>"
                    f"<td><code>{html.escape(source_line(f, n))}</code></td></tr>")
    if not rows:
        rows.append("<tr><td colspan=4>none: every line with code ran, every branch went both ways</td></tr>")
    parts.append("<h2 id=\"notes\">Notes: lines and branches out of reach</h2>\n"
                 "<p>From tools/coverage/unreachable.txt (a listed line that is reached or has no code, or a listed "
                 "line whose branches all went both ways or that has none, is STALE, and fails the report), then "
                 "every other unreached line and every other line with a way of a branch never taken.</p>\n"
                 "<table cellpadding=2 cellspacing=1 border=0>\n"
                 "<tr><td class=\"tableHead\">line</td><td class=\"tableHead\">status</td>"
                 "<td class=\"tableHead\">reason / function</td><td class=\"tableHead\">source</td></tr>\n"
                 + "\n".join(rows) + "\n</table>\n")
    section = "".join(parts)
    index = os.path.join(args.out, "index.html")
    with open(index) as f:
        page = f.read()
    at = page.rfind("</body>")
    page = page[:at] + section + page[at:] if at >= 0 else page + section
    if suites and suites.get("status"):
        # Above genhtml's figures too: they are of the suites that ran.
        banner = ("<h1 style=\"color:#c00;text-align:center\">SUITES FAILED: these figures are not the suites' "
                  "coverage (see <a href=\"#suites\">below</a> and ctest.log)</h1>\n")
        at = page.find(">", page.find("<body")) + 1
        page = page[:at] + banner + page[at:] if at > 0 else banner + page
    with open(index, "w") as f:
        f.write(page)


if __name__ == "__main__":
    sys.exit(main())
