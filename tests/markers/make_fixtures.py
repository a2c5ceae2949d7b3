#!/usr/bin/python3
"""Writes the reader's fixture logs into tests/markers/fixtures/.

The logs are the model's real console output (build/vexo-sim running
build/sh.elf with scripted input, faults injected where a probe is to fail);
the noisy serial captures add to a real session what a board's serial line
brings: CR LF line ends, ANSI colours, kernel messages, the echo of typed
commands, partial lines where the capture began and ended. Run from the top
of the tree after `make`; the fixtures are committed, so the tests need no
rerun unless the shell's output changes.
"""

import os
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(TOP, "tests", "markers", "fixtures")
SIM = os.path.join(TOP, "build", "vexo-sim")
ELF = os.path.join(TOP, "build", "sh.elf")


def model(commands, *options):
    text = "".join(c + "\n" for c in commands) + "shutdown\n"
    done = subprocess.run([SIM, *options, ELF], input=text.encode(), capture_output=True, check=True)
    return done.stdout


def noisy(clean, commands):
    """A serial capture of the session in clean: each shell line ends in CR LF,
    the prompt is coloured, the console echoes what was typed, and the kernel
    logs between the shell's lines (once just before a prompt that the
    marker follows with no echo between)."""
    lines = clean.split(b"\n")
    out = [b"\x00\x00p99999=30211 max=30211\r\n"]  # the tail of an earlier session
    out.append(b"\x1b]0;board-17 console\x07[    0.000000] vexo: booting on cpu0\r\n")  # a title escape
    out.append(b"[    0.104211] vexo: spawn /bin/sh pid 1\r\n")
    out.append(lines[0] + b"\r\n")  # SHELL_SPAWN_OK
    out.append(b"[    0.104900] vexo: det: queue depth 1024, board \xe2\x80\x9ct\xc4\x9bst\xe2\x80\x9d\r\n")  # UTF-8
    out.append(lines[1] + b"\r\n")  # VEXO_ABI_SHELL_OK
    typed = iter(commands + ["shutdown"])
    for k, line in enumerate(lines[2:-1]):
        # Each line after start-up is a prompt and what the command wrote.
        body = line[2:]
        command = next(typed).encode()
        prompt = b"\x1b[1;32m# \x1b[0m"
        if k == 0:
            # Two empty lines typed first: three prompts before the marker,
            # one of them redrawn after an erase of the line.
            out.append(prompt + b"\r\n" + prompt + b"\r\n\x1b[2K\r" + prompt + command + b"\r\n" + body + b"\r\n")
        elif k == 1:
            # This console does not echo: the marker follows the prompt.
            out.append(b"[    1.553120] vexo: cpu3: isolated, tick stopped (VEXO_ISOL_TICK=1)\r\n")
            out.append(prompt + body + b"\r\n")
        else:
            out.append(prompt + command + b"\r\n" + b"\x1b[33m" + body + b"\x1b[0m\r\n")
            out.append(b"[    2.%06d] vexo: det: reset\r\n" % (k * 1111))
    out.append(b"\x1b[1;32m# \x1b[0mshutdown\r\n[    3.000001] vexo: power off reque")
    return b"".join(out)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


SESSION = ["detbench", "detbench baseline", "abimem", "abiiso"]

MALFORMED = b"""SHELL_SPAWN_OK
VEXO_ABI_SHELL_OK
# VEXO_DET_BENCH mode=det samples=4096 burst=4096 drop=0 p99=294 p999=294 p9999=294 max=294
# VEXO_DET_BENCH mode=det samples=4096 burst=4096 drop=0 p99=0294 p999=294 p9999=294 p99999=294 max=294
# VEXO_DET_BENCH mode=fast samples=4096 burst=4096 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294
# VEXO_DET_BENCH mode=det  samples=4096 burst=4096 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294
# VEXO_DET_BENCH mode=det samples=4096 burst=4096 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294 extra=1
# VEXO_DET_BENCH mode=det burst=4096 samples=4096 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294
# VEXO_DET_BENCH mode=det samples=4294967296 burst=4096 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294
# VEXO_ABI_MEM_PREFAULT_PIN_FAIL stage=mprotect ret=-22
# VEXO_ABI_MEM_PREFAULT_PIN_FAIL stage=pin ret=+5
# VEXO_ABI_ISO_CONTRACT_FAIL stage=cpu_discover ret=-2147483649
# VEXO_ABI_ISO_CONTRACT_OK cpus=4 control_cpu=0
# VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256
# VEXO_ABI_SHELL_OK now
# detbench: queue full
# detbench read failed: x5
# VEXO_DET_BENCH_V2 mode=det XVEXO_DET_BENCH mode=det
\x0c\x0c# [    0.500000] vexo: late printk  VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256
# VEXO_DET_BENCH mode=det samples=4096 burst=4096 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294
# VEXO_ABI_ISO_CONTRACT_OK cpus=4 control_cpu=0 isolated_cpu=2
\x0c# VEXO_ABI_SHELL_OK
# VEXO_DET_BENCH mode=baseline samples=2827 burst=4096 drop=1269 p99=2"""

# Lines of the right form whose numbers cannot come from one run.
INCONSISTENT = b"""SHELL_SPAWN_OK
VEXO_ABI_SHELL_OK
# VEXO_DET_BENCH mode=baseline samples=2827 burst=4096 drop=1268 p99=28041 p999=28043 p9999=28043 p99999=28043 max=28043
# VEXO_DET_BENCH mode=det samples=4097 burst=4096 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294
# VEXO_DET_BENCH mode=det samples=5000 burst=5000 drop=0 p99=294 p999=294 p9999=294 p99999=294 max=294
# VEXO_DET_BENCH mode=det samples=4096 burst=4096 drop=0 p99=294 p999=293 p9999=294 p99999=294 max=294
# VEXO_DET_BENCH mode=baseline samples=0 burst=8 drop=8 p99=0 p999=0 p9999=0 p99999=0 max=7
"""

NO_MARKERS = b"""[    0.000000] vexo: booting on cpu0
[    0.000410] vexo: memory 512 MiB, 4 cpus (roles 0,0,1,1)
[    0.103001] vexo: spawn /bin/sh failed: -2
[    0.103002] vexo: no init, halting
"""

# Two start-ups (the board rebooted), and one whose lines came in the wrong order.
STARTUPS = b"""SHELL_SPAWN_OK
VEXO_ABI_SHELL_OK
# VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256
# [   12.000000] vexo: watchdog reset
SHELL_SPAWN_OK
# VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256
VEXO_ABI_SHELL_OK
SHELL_SPAWN_OK
"""


def main():
    if not (os.path.exists(SIM) and os.path.exists(ELF)):
        sys.exit("make_fixtures: build the shell and the model first (make)")
    os.makedirs(OUT, exist_ok=True)
    clean = model(SESSION)
    write("clean.log", clean)
    write("serial-noisy.log", noisy(model(SESSION, "--seed", "3"), SESSION))
    write("split-read.log", model(["", "", "detbench baseline", "abimem"], "--seed", "2"))  # empty lines: prompts before the marker
    write(
        "abimem-stages.log",
        model(
            ["abimem"] * 6,
            *("--inject", "mmap#1=-12", "--inject", "mem_prefault#1=-14", "--inject", "det_read#1=0"),
            *("--inject", "mem_pin#1=-12", "--inject", "munmap#4=-22"),
        ),
    )
    # A passing abiiso makes 5 role reads, 13 role writes and one sched_set;
    # the injections pick the call of each stage in runs 1 to 5.
    write(
        "abiiso-stages.log",
        model(
            ["abiiso"] * 6,
            *("--inject", "cpu_partition_get#1=-22", "--inject", "sched_set#1=0"),
            *("--inject", "cpu_partition_set#15=-22", "--inject", "cpu_partition_set#28=0"),
            *("--inject", "cpu_partition_set#43=-22"),
        ),
    )
    write("abiiso-no-test.log", model(["abiiso"], "--cpus", "0,0"))
    write(
        "detbench-failures.log",
        model(
            ["detbench", "", "detbench", "detbench", "detbench", "detbench foo", "detbench det 0", "detbench det 64"],
            *("--inject", "mem_prefault#1=-14", "--inject", "mem_pin#1=-12", "--inject", "det_ctl#4=-22"),
            *("--inject", "det_read#1=-5"),
        ),
    )
    write("det-drop.log", model(["detbench det 4", "detbench baseline 4", "detbench det 2"], "--det-script", "10,20,k1:30,40"))
    write("det-wrap.log", model(["detbench det 4"], "--det-script", "10,-5,30,40"))
    write("det-no-samples.log", model(["detbench det 2", "detbench baseline 2"], "--det-script", "k1:10,k3:20"))
    write("inconsistent.log", INCONSISTENT)
    write("malformed.log", MALFORMED)
    write("no-markers.log", NO_MARKERS)
    write("startups.log", STARTUPS)


if __name__ == "__main__":
    main()
