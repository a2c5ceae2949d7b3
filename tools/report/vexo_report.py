#!/usr/bin/python3
"""Runs the standard session in the kernel model once per seed, reads the
consoles through the marker reader, and writes a report directory:

    logs/seed-N.log   each run's console, byte for byte
    junit.xml         one test suite per run
    markers.json      every marker with its fields
    detbench.svg      detbench's latency distribution, one line per run
    index.html        the chart and tables of the runs
    index.png         the page as headless Chromium shows it (--browser)

With --browser, the page is loaded in headless Chromium (browser_check.py):
a resource that fails to load, an image without a size or a link to no
file fails the report. Exit status: 0 every test case passed and the page
loaded whole; 1 a test case failed, a run of the model did not end well or
the page did not load whole; 2 a usage error; 3 an output could not be
written.
"""

import argparse
import html
import json
import os
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools", "markers"))
import vexo_markers  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import browser_check  # noqa: E402

# What the session types: detbench in both modes, then the two probes.
SESSION = ["detbench", "detbench baseline", "abimem", "abiiso", "shutdown"]
# The session takes well under a second in the model; a run that is still
# going after this long hangs, and its console up to then is what is read.
RUN_TIMEOUT = 300


def run_session(sim, shell, seed, log_path):
    text = "".join(c + "\n" for c in SESSION).encode()
    try:
        done = subprocess.run([sim, "--seed", str(seed), shell], input=text, capture_output=True, timeout=RUN_TIMEOUT)
        console, status, err = done.stdout, done.returncode, done.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        console, status, err = e.stdout or b"", None, f"still running after {RUN_TIMEOUT} s; stopped"
    with open(log_path, "wb") as f:
        f.write(console)
    return status, err.strip()


def cell(value, cls=None):
    attr = f' class="{cls}"' if cls else ""
    return f"<td{attr}>{html.escape(str(value))}</td>"


def write_index(path, results, runs, reader_status):
    cases = [(log["log"], c) for log in results["logs"] for c in log["testcases"]]
    failed = sum(c["status"] == "failed" for _, c in cases)
    skipped = sum(c["status"] == "skipped" for _, c in cases)
    verdict = {}  # (log, line) -> test case of that marker
    for log, c in cases:
        verdict[(log, c["line"])] = c

    rows = []
    for log in results["logs"]:
        name = os.path.basename(log["log"])
        for m in log["markers"]:
            if m["marker"] != "VEXO_DET_BENCH":
                continue
            f = m["fields"]
            c = verdict.get((log["log"], m["line"]), {"status": "?", "message": ""})
            rows.append(
                "<tr>"
                + cell(name)
                + cell(f["mode"])
                + "".join(cell(f[k]) for k in ("samples", "burst", "drop", *vexo_markers.PERCENTILES))
                + cell(c["status"] + (": " + c["message"] if c["message"] else ""), c["status"])
                + "</tr>"
            )
    bench_table = "\n".join(rows) or '<tr><td colspan="11">no detbench markers</td></tr>'

    case_rows = []
    for log, c in cases:
        case_rows.append(
            "<tr>" + cell(os.path.basename(log)) + cell(c["name"]) + cell(c["status"], c["status"]) + cell(c["message"]) + "</tr>"
        )

    run_rows = []
    for run in runs:
        status = "hung" if run["status"] is None else str(run["status"])
        log = os.path.relpath(run["log"], os.path.dirname(path))
        run_rows.append(
            "<tr>"
            + cell(run["seed"])
            + f'<td><a href="{html.escape(log)}">{html.escape(log)}</a></td>'
            + cell(status, "passed" if status == "0" else "failed")
            + cell(run["stderr"])
            + "</tr>"
        )

    headline = "all test cases passed" if reader_status == 0 else f"{failed} test case{'s' if failed != 1 else ''} failed"
    percentile_heads = "".join(f"<th>{html.escape(vexo_markers.PERCENTILE_LABELS[p])}</th>" for p in vexo_markers.PERCENTILES)
    page = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VEXO shell report</title>
<style>
body {{ font-family: sans-serif; margin: 2em; color: #222; }}
table {{ border-collapse: collapse; margin-bottom: 2em; }}
th, td {{ border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; }}
th {{ background: #f0f0f0; }}
td:first-child, td:nth-child(2) {{ text-align: left; }}
.passed {{ color: #176117; }}
.failed {{ color: #b00020; font-weight: bold; }}
.skipped {{ color: #8a6d00; }}
img {{ max-width: 100%; }}
</style>
</head>
<body>
<h1>VEXO shell in the kernel model</h1>
<p class="{'passed' if reader_status == 0 else 'failed'}">{html.escape(headline)}:
{len(cases)} test cases, {failed} failed, {skipped} skipped, over {len(runs)} runs.
Files: <a href="junit.xml">junit.xml</a>, <a href="markers.json">markers.json</a>, <a href="detbench.svg">detbench.svg</a>.</p>
<h2>detbench latencies (counter ticks)</h2>
<img src="detbench.svg" alt="detbench latency by percentile on a nines scale, one line per run, log scale">
<table>
<tr><th>run</th><th>mode</th><th>samples</th><th>burst</th><th>drop</th>{percentile_heads}<th>verdict</th></tr>
{bench_table}
</table>
<h2>Test cases</h2>
<table>
<tr><th>run</th><th>test case</th><th>verdict</th><th>message</th></tr>
{chr(10).join(case_rows)}
</table>
<h2>Runs</h2>
<p>Each run types: {html.escape(" / ".join(SESSION))}</p>
<table>
<tr><th>seed</th><th>console</th><th>exit status</th><th>standard error</th></tr>
{chr(10).join(run_rows)}
</table>
</body>
</html>
"""
    with open(path, "w") as f:
        f.write(page)


def main(argv=None):
    p = argparse.ArgumentParser(prog="vexo-report", description="The standard session in the model, read into a report.")
    p.add_argument("--sim", required=True, help="the model tool (build/vexo-sim)")
    p.add_argument("--shell", required=True, help="the shell's ELF (build/sh.elf)")
    p.add_argument("--out", required=True, help="the report directory (build/report)")
    p.add_argument("--seeds", default="1 2 3 4 5", help="the seeds, one run each (blank- or comma-separated)")
    p.add_argument("--browser", metavar="CHROMIUM", help="load the page in this headless Chromium and write index.png")
    args, reader_args = p.parse_known_args(argv)
    try:
        seeds = [int(s) for s in args.seeds.replace(",", " ").split()]
    except ValueError:
        p.error(f"--seeds: not a list of numbers: {args.seeds!r}")
    if not seeds:
        p.error("--seeds: no seed given")
    for tool in (args.sim, args.shell):
        if not os.path.exists(tool):
            p.error(f"{tool} does not exist; build it first (make shell sim)")
    if args.browser:
        try:
            browser_check.find_chromium(args.browser)
        except browser_check.BrowserError as e:
            p.error(str(e))

    out = lambda name: os.path.join(args.out, name)  # noqa: E731
    # The reader's options are checked before anything runs.
    reader = vexo_markers.parse_args([*reader_args, "--json", out("markers.json"), "--junit", out("junit.xml"), "--chart", out("detbench.svg")])
    if reader.logs:
        p.error(f"unexpected arguments: {' '.join(reader.logs)}")

    logs_dir = os.path.join(args.out, "logs")
    try:
        os.makedirs(logs_dir, exist_ok=True)
        for old in os.listdir(logs_dir):
            if old.startswith("seed-") and old.endswith(".log"):
                os.remove(os.path.join(logs_dir, old))
        # No screenshot of an earlier page stays behind one that was not taken.
        if os.path.exists(out("index.png")):
            os.remove(out("index.png"))
        runs = []
        for seed in seeds:
            log = os.path.join(logs_dir, f"seed-{seed}.log")
            status, err = run_session(args.sim, args.shell, seed, log)
            if status != 0:
                print(f"vexo-report: seed {seed}: the model ended with status {status}: {err}", file=sys.stderr)
            runs.append({"seed": seed, "log": log, "status": status, "stderr": err})
    except OSError as e:
        print(f"vexo-report: {e.filename or args.out}: {e.strerror}", file=sys.stderr)
        return vexo_markers.EXIT_OUTPUT

    reader.logs = [r["log"] for r in runs]
    status = vexo_markers.run(reader)
    if status in (vexo_markers.EXIT_USAGE, vexo_markers.EXIT_OUTPUT):
        return status
    if any(r["status"] != 0 for r in runs):
        status = 1
    with open(out("markers.json")) as f:
        results = json.load(f)
    try:
        write_index(out("index.html"), results, runs, status)
    except OSError as e:
        print(f"vexo-report: {out('index.html')}: {e.strerror}", file=sys.stderr)
        return vexo_markers.EXIT_OUTPUT
    if args.browser:
        try:
            problems = browser_check.check_page(out("index.html"), out("index.png"), args.browser)
        except browser_check.ScreenshotError as e:
            print(f"vexo-report: {out('index.png')}: {e}", file=sys.stderr)
            return vexo_markers.EXIT_OUTPUT
        except browser_check.BrowserError as e:
            print(f"vexo-report: the page in {args.browser}: {e}", file=sys.stderr)
            return 1
        for problem in problems:
            print(f"vexo-report: the page in {args.browser}: {problem}", file=sys.stderr)
        if problems:
            status = 1
        print(f"vexo-report: {out('index.png')}: the page as {args.browser} shows it")
    print(f"vexo-report: {out('index.html')}")
    return status


if __name__ == "__main__":
    sys.exit(main())
