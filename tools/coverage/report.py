#!/usr/bin/python3
"""The shell's guest coverage as lines and functions of its sources.

Reads the coverage files the model wrote (sim/engine/coverage.h has their
format), keeps the blocks of the program whose loaded bytes are those of
the given ELF, and maps every instruction of the ELF's functions to its
source line and to the functions it belongs to (inlined ones included)
through the ELF's line table, with llvm-symbolizer. A line counts when the
built shell has code for it; it is reached when any of its instructions
ran. Writes an lcov tracefile, genhtml's report with a notes section, the
figures as JSON, and prints the per-file table.
"""

import argparse
import html
import json
import os
import struct
import subprocess
import sys

SOURCE_DIRS = ("shell/", "runtime/", "start/")
GOAL_LINES = 98.0
GOAL_FUNCTIONS = 100.0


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
    """Merges one file into programs: {(hash, base, size): set((addr, size))}."""
    cur = None
    for n, line in enumerate(text.splitlines(), 1):
        if not line:
            continue
        words = line.split()
        if words[0] == "vexo-coverage":
            if words != ["vexo-coverage", "1"]:
                sys.exit(f"coverage: {name}:{n}: unknown version: {line}")
            continue
        try:
            if words[0] == "program" and len(words) == 4:
                cur = programs.setdefault(tuple(int(w, 16) for w in words[1:]), set())
                continue
            if len(words) != 2:
                raise ValueError
            if cur is None:
                cur = programs.setdefault((0, 0, 0), set())
            cur.add((int(words[0], 16), int(words[1], 16)))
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


def symbolize(elf, addrs):
    """{addr: [frames, innermost first]} with each frame a dict of llvm-symbolizer's JSON."""
    query = "".join(f"0x{a:x}\n" for a in addrs)
    out = subprocess.run(["llvm-symbolizer", f"--obj={elf}", "--output-style=JSON", "--inlines", "--demangle"],
                         input=query, check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        if line.strip():
            rec = json.loads(line)
            result[int(rec["Address"], 16)] = rec["Symbol"]
    return result


def rel(path, root):
    p = os.path.relpath(os.path.normpath(path), root)
    return None if p.startswith("..") else p


def load_unreachable(path):
    """[(file, line, reason)] from lines `file:line reason`; # starts a comment."""
    notes = []
    if not path or not os.path.exists(path):
        return notes
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where, _, reason = line.partition(" ")
            file, _, num = where.rpartition(":")
            if not file or not num.isdigit() or not reason.strip():
                sys.exit(f"coverage: {path}:{n}: want 'file:line reason': {line}")
            notes.append((file, int(num), reason.strip()))
    return notes


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--elf", required=True, help="the shell with its line table (build/sh.debug.elf)")
    ap.add_argument("--raw", action="append", required=True, help="a coverage file or a directory of them")
    ap.add_argument("--out", required=True, help="report directory")
    ap.add_argument("--root", default=os.getcwd(), help="source root")
    ap.add_argument("--unreachable", help="file:line reason, one a line")
    ap.add_argument("--title", default="VEXO shell: guest coverage of the test suites")
    ap.add_argument("--no-html", action="store_true")
    ap.add_argument("--goal-lines", type=float, default=GOAL_LINES, help="the lines goal, in percent")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    os.makedirs(args.out, exist_ok=True)

    # The blocks of this very image.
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
    blocks = programs.get((seg_hash, seg_base, seg_size), set())
    others = sum(len(b) for k, b in programs.items() if k != (seg_hash, seg_base, seg_size))
    ran = set()
    for addr, size in blocks:
        ran.update(range(addr, addr + size, 4))

    # Every instruction of every function, with its source line and the
    # functions (outermost and inlined) it is part of.
    syms = function_symbols(args.elf)
    insns = sorted({a for addr, size, _ in syms for a in range(addr, addr + size, 4)})
    frames = symbolize(args.elf, insns)
    lines = {}  # (file, line) -> reached
    funcs = {}  # (file, start line, name) -> reached
    line_funcs = {}  # (file, line) -> outermost function name, for the notes
    foreign = set()
    for a in insns:
        fr = frames.get(a) or []
        hit = a in ran
        if fr and fr[0].get("Line", 0) > 0:
            f = rel(fr[0]["FileName"], root)
            if f and f.startswith(SOURCE_DIRS):
                key = (f, fr[0]["Line"])
                lines[key] = lines.get(key, False) or hit
                line_funcs.setdefault(key, fr[0]["FunctionName"])
            else:
                foreign.add(fr[0]["FileName"])
        for fm in fr:
            f = rel(fm.get("StartFileName") or fm["FileName"], root)
            if not f or not f.startswith(SOURCE_DIRS):
                continue
            key = (f, fm.get("StartLine", 0), fm["FunctionName"])
            funcs[key] = funcs.get(key, False) or hit

    # The lines known to be out of every test's reach.
    notes = []
    for file, num, reason in load_unreachable(args.unreachable):
        key = (file, num)
        if key not in lines:
            status = "STALE: no code on this line in the built shell"
        elif lines[key]:
            status = "STALE: reached by the suites"
        else:
            status = "unreached"
        notes.append((file, num, reason, status))
    listed = {(f, n) for f, n, _, _ in notes}
    unreached = sorted(k for k, v in lines.items() if not v)
    unexplained = [k for k in unreached if k not in listed]

    files = sorted({f for f, _ in lines} | {f for f, _, _ in funcs})
    per_file = []
    for f in files:
        lt = sum(1 for (g, _) in lines if g == f)
        lh = sum(1 for (g, _), v in lines.items() if g == f and v)
        ft = sum(1 for (g, _, _) in funcs if g == f)
        fh = sum(1 for (g, _, _), v in funcs.items() if g == f and v)
        per_file.append((f, lh, lt, fh, ft))
    LH = sum(p[1] for p in per_file)
    LT = sum(p[2] for p in per_file)
    FH = sum(p[3] for p in per_file)
    FT = sum(p[4] for p in per_file)
    pct = lambda h, t: round(100.0 * h / t, 2) if t else 0.0

    # lcov tracefile, with every function under its start line.
    info = os.path.join(args.out, "vexo.info")
    with open(info, "w") as o:
        o.write("TN:vexo_shell\n")
        for f, lh, lt, fh, ft in per_file:
            o.write(f"SF:{os.path.join(root, f)}\n")
            fs = sorted((k for k in funcs if k[0] == f), key=lambda k: (k[1], k[2]))
            for _, start, name in fs:
                o.write(f"FN:{start},{name}\n")
            for k in fs:
                o.write(f"FNDA:{1 if funcs[k] else 0},{k[2]}\n")
            o.write(f"FNF:{ft}\nFNH:{fh}\n")
            for (g, n) in sorted(k for k in lines if k[0] == f):
                o.write(f"DA:{n},{1 if lines[(g, n)] else 0}\n")
            o.write(f"LF:{lt}\nLH:{lh}\nend_of_record\n")

    summary = {
        "lines_reached": LH, "lines_total": LT, "lines_percent": pct(LH, LT),
        "functions_reached": FH, "functions_total": FT, "functions_percent": pct(FH, FT),
        "goal_lines_percent": args.goal_lines, "goal_functions_percent": GOAL_FUNCTIONS,
        "unreached_lines": [f"{f}:{n}" for f, n in unreached],
        "unreached_unexplained": [f"{f}:{n}" for f, n in unexplained],
        "unreached_functions": [f"{f}:{s} {n}" for (f, s, n), v in sorted(funcs.items()) if not v],
        "stale_notes": [f"{f}:{n}" for f, n, _, s in notes if s.startswith("STALE")],
        "coverage_files": nfiles, "blocks": len(blocks), "other_program_blocks": others,
        "files": {f: {"lines_reached": lh, "lines_total": lt, "functions_reached": fh, "functions_total": ft}
                  for f, lh, lt, fh, ft in per_file},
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
            why = next((r for g, m, r, _ in notes if (g, m) == (f, n)), "NOT EXPLAINED")
            o.write(f"{f}:{n}\t{line_funcs.get((f, n), '')}\t{why}\t{source_line(f, n)}\n")

    if not args.no_html:
        genhtml(args, info, root, notes, unexplained, line_funcs, source_line)

    # The table.
    w = max([len("file")] + [len(p[0]) for p in per_file])
    print(f"{'file':<{w}}  {'lines':>13} {'%':>7}  {'functions':>9} {'%':>7}")
    for f, lh, lt, fh, ft in per_file:
        print(f"{f:<{w}}  {lh:>6}/{lt:<6} {pct(lh, lt):>7.2f}  {fh:>4}/{ft:<4} {pct(fh, ft):>7.2f}")
    print(f"{'total':<{w}}  {LH:>6}/{LT:<6} {pct(LH, LT):>7.2f}  {FH:>4}/{FT:<4} {pct(FH, FT):>7.2f}")
    print(f"goals: lines >= {args.goal_lines}%: {'met' if pct(LH, LT) >= args.goal_lines else 'NOT MET'}; "
          f"every function: {'met' if FH == FT else 'NOT MET'}")
    print(f"{len(unreached)} lines unreached, {len(unexplained)} of them not in {args.unreachable}; "
          f"{len(summary['stale_notes'])} stale notes (list: {os.path.join(args.out, 'unreached.txt')})")
    for s in summary["unreached_functions"]:
        print(f"  function unreached: {s}")
    if not blocks:
        print(f"coverage: no blocks of this image in {nfiles} files", file=sys.stderr)
    return 0


def genhtml(args, info, root, notes, unexplained, line_funcs, source_line):
    r = subprocess.run(["genhtml", "--quiet", "--output-directory", args.out, "--title", args.title,
                        "--prefix", root, "--function-coverage", "--no-branch-coverage", info],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        sys.exit("coverage: genhtml failed")
    # The notes go at the foot of the index page: what is out of reach by
    # design and why, the stale entries, and the lines nobody explained.
    rows = []
    for f, n, reason, status in notes:
        rows.append(f"<tr><td class=\"coverFile\">{html.escape(f)}:{n}</td><td>{html.escape(status)}</td>"
                    f"<td>{html.escape(reason)}</td><td><code>{html.escape(source_line(f, n))}</code></td></tr>")
    for f, n in unexplained:
        rows.append(f"<tr><td class=\"coverFile\">{html.escape(f)}:{n}</td><td>unreached, not explained</td>"
                    f"<td>{html.escape(line_funcs.get((f, n), ''))}</td>"
                    f"<td><code>{html.escape(source_line(f, n))}</code></td></tr>")
    section = ("<h2 id=\"notes\">Notes: lines out of reach</h2>\n"
               "<p>From tools/coverage/unreachable.txt (a listed line that is reached, or has no code, is STALE), "
               "then every other unreached line.</p>\n"
               "<table cellpadding=2 cellspacing=1 border=0>\n"
               "<tr><td class=\"tableHead\">line</td><td class=\"tableHead\">status</td>"
               "<td class=\"tableHead\">reason / function</td><td class=\"tableHead\">source</td></tr>\n"
               + "\n".join(rows) + "\n</table>\n")
    index = os.path.join(args.out, "index.html")
    with open(index) as f:
        page = f.read()
    at = page.rfind("</body>")
    page = page[:at] + section + page[at:] if at >= 0 else page + section
    with open(index, "w") as f:
        f.write(page)


if __name__ == "__main__":
    sys.exit(main())
