#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<target>/ (run from the repo root).

The seeds are small inputs in each target's own format that reach the
commands and calls worth mutating; crashes found later are added beside
them by hand, under names that say what they caught."""
import os
import random
import struct

SEP, RES = b"\x1e", b"\x1f"


def put(target, name, data):
    d = os.path.join("fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def console():
    seeds = {
        "files": [b"help\n", b"ls -la /\n", b"cat /etc/motd\n", b"ls -lh /etc /home/user\n"],
        "pager": [b"less /etc/long\n", b"\n", b"q\n", b"less /etc/twenty\n", b" \n", b"pwd\n"],
        "dirs": [b"cd /tmp\n", b"mkdir a\n", b"ls -a\n", RES + b"\x01", b"cd /nope\n", b"pwd\n", b"cd\n"],
        "det": [b"detbench det 8\n", b"abimem\n", b"abiiso\n", b"detstat\n", b"detmode baseline\n",
                b"detburst\n", b"detreset\n", b"detbench baseline 4\n"],
        "random": [b"cat /dev/random\n", b"cat /dev/urandom\n", b"uname -a\n", b"clear\n"],
        "long-line": [b"a" * 130 + b"help\n", b"ls\t-l\r\n", b"help\x00x\n", RES + b"\x00"],
        "shutdown": [b"uname\n", b"shutdown\n"],
        # Each command's usage and refusal lines and the flags of ls, a few
        # to a seed: a long input costs every input mutated from it.
        "ls-flags": [b"ls -A /\n", b"ls -aA /etc\n", b"ls -l -- /etc\n"],
        "ls-refusals": [b"ls -x\n", b"ls -h /etc/motd\n", b"ls /nope /etc\n"],
        "file-refusals": [b"mkdir\n", b"mkdir /etc\n", b"cat\n", b"cat /etc\n", b"less\n", b"cd /etc/motd\n"],
        "detmode-words": [b"detmode\n", b"detmode bogus\n", b"detmode deterministic\n", b"detmode det\n"],
        "detbench-words": [b"detbench bogus\n", b"detbench det 0\n", b"detbench det x\n",
                           b"detbench det 99999999999\n", b"detbench det 4294967295\n"],
        "blank-lines": [b"help me\n", b"\n", b"   \n"],
    }
    for name, chunks in seeds.items():
        put("console", name, SEP.join(chunks))


def kernel():
    rng = random.Random(7)
    put("kernel", "model", b"\x00" * 64)  # the model answers every call
    for i in range(5):
        put("kernel", "random-%d" % i, bytes(rng.randrange(256) for _ in range(256 << i)))
    # Errors everywhere: selector 1, then an error index.
    put("kernel", "errors", b"\x01\x03" * 400)


def elf(code, machine=183, etype=2, entry=0x20000000, vaddr=0x20000000, loads=1, filesz=None, memsz=None):
    ehsize, phsize = 64, 56
    off = ehsize + phsize * loads
    filesz = len(code) if filesz is None else filesz
    memsz = (len(code) + 4096) if memsz is None else memsz
    hdr = b"\x7fELF" + bytes([2, 1, 1, 0]) + b"\x00" * 8
    hdr += struct.pack("<HHIQQQIHHHHHH", etype, machine, 1, entry, ehsize, 0, 0, ehsize, phsize, loads, 64, 0, 0)
    ph = b""
    for _ in range(loads):
        ph += struct.pack("<IIQQQQQQ", 1, 7, off, vaddr, vaddr, filesz, memsz, 4096)
    return hdr + ph + code


def loader():
    # movz x0, #0; movz x8, #11; svc #0: exit with status 0.
    exit0 = struct.pack("<III", 0xD2800000, 0xD2800168, 0xD4000001)
    # A write of 3 bytes from the segment, then exit.
    hello = struct.pack("<IIIIIIII", 0xD2800020, 0x100000E1, 0xD2800062, 0xD2800028, 0xD4000001,
                        0xD2800168, 0xD4000001, 0) + b"hi\n\x00"
    # Exclusive load and store pairs, then exit: the engine once aborted the
    # whole model on the first one it translated (no exclusive monitor).
    exclusive = struct.pack("<8I", 0xC85F7FE0, 0xC8017FE0, 0x085FFFE3, 0x0804FFE3, 0xD5033F5F,
                            0xD2800000, 0xD2800168, 0xD4000001)
    put("loader", "exit0", elf(exit0))
    put("loader", "regression-exclusive-monitor", elf(exclusive))
    # An undefined first instruction before 4 MiB of zeros: the engine once
    # walked every following word before it reported the fault.
    put("loader", "regression-undefined-before-zeros", elf(b"\0\0\0\0", memsz=4 << 20))
    # A load from a negative address (bit 63 set) and then a branch to itself:
    # the engine halted but the machine recorded no stop (a model error).
    put("loader", "regression-negative-address", elf(struct.pack("<3I", 0x92800101, 0x39400020, 0x14000000)))
    # A load from 0 followed by a write and an exit: the run must stop at the
    # load, and the write must not be made (the target cannot tell yet).
    put("loader", "fault-then-write", elf(struct.pack("<8I", 0x39400305, 0xD2800020, 0x100000C1, 0xD2800062,
                                                      0xD2800028, 0xD4000001, 0xD2800168, 0xD4000001) + b"hi\n\0"))
    put("loader", "hello", elf(hello))
    put("loader", "wrong-machine", elf(exit0, machine=62))
    put("loader", "two-segments", elf(exit0, loads=2))
    put("loader", "entry-inside", elf(exit0, entry=0x20000004))
    put("loader", "filesz-above-memsz", elf(exit0, filesz=12, memsz=8))
    put("loader", "truncated", elf(exit0)[:70])
    if not os.path.exists("fuzz/corpus/loader/shell"):
        with open("build/sh.elf", "rb") as f:
            put("loader", "shell", f.read())


def calls():
    # Call byte, then six selectors: 0 small, 1 scratch, 2 path, 3 raw,
    # 4 -100, 5 descriptor, 6 edge address, 7 length, 8 flags, 9 zero.
    Z = [9]
    def call(num, *args):
        out = [num]
        for a in args:
            out += a
        out += Z * (6 - len(args))
        return bytes(out)
    openat = lambda path: call(2, [4], [2, path], [9], [9])
    seeds = {
        "read-motd": openat(3) + call(0, [5, 3], [1, 0, 0], [7, 9]) + call(3, [5, 3]),
        "mkdir": call(34, [4], [2, 13], [8, 14]) + call(34, [4], [2, 15], [8, 14]) + call(33, [1, 0, 0], [7, 6]),
        "mmap-det": call(7, [9], [7, 9], [0, 3], [8, 4], [0, 0xFF], [9]) + call(42, [6, 8], [7, 9], [0, 1])
        + call(35, [6, 8], [0, 1], [0, 1]) + call(37, [0, 4], [0, 16], [9]) + call(36, [1, 0, 0]),
        "dirents": openat(0) + call(6, [5, 3], [1, 0, 0], [7, 11]) + call(6, [5, 3], [1, 0, 4], [7, 4]),
        "escape": openat(6) + openat(9) + openat(10) + call(32, [2, 7]) + call(33, [1, 0, 0], [7, 6])
        + call(5, [4], [2, 12], [1, 0, 0], [9]),
        "unknown": bytes([44, 9, 9, 9, 9, 9, 9, 0xF0]) + struct.pack("<Q", 1 << 40) + bytes([9] * 6),
        "cpus": call(40, [0, 0], [1, 0, 0]) + call(41, [0, 2], [0, 0]) + call(38, [0, 0], [1, 0, 0])
        + bytes([0xF8, 0, 0, 16, 1, 0, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0]),
    }
    for name, data in seeds.items():
        put("calls", name, data)


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def string(s):
    return varint(len(s)) + s


def record():
    """Records for fuzz_record: a first byte 0 (the file as it is) before a
    whole sealed record, 1 (sealed by the target) before a body alone."""
    import hashlib
    head = b"VEXOREC\n" + varint(2) + b"\0" * 8 + string(b"/sh.elf") + b"\0" * 32 + string(b"tiered")
    head += varint(2) + string(b"--seed") + string(b"9") + varint(1) + string(b"sh")
    calls = b"C" + varint(0) + varint(63 | 64 | 256) + b"".join(varint(x) for x in (0, 0x2000F000, 128, 0, 0, 0))
    calls += varint(0x20000100) + varint(2000) + varint(5 << 1) + varint(1) + varint(0x2000F000) + string(b"pwd\n")
    # A write that took bytes carries the first 2 bytes of their SHA-256.
    calls += b"C" + varint(1) + varint(63 | 64) + b"".join(varint(x) for x in (1, 0x2000F100, 2, 0, 0, 0))
    calls += varint(0x20000200) + varint(300) + varint(2 << 1) + hashlib.sha256(b"/\n").digest()[:2]
    end = b"E" + varint(1) + varint(0) + string(b"") + varint(2) + varint(2600)
    body = head + calls + end
    size = len(body) + 48
    trailer = b"VEXOEND\n" + struct.pack("<Q", size)
    digest = hashlib.sha256(body + trailer + struct.pack("<Q", size)).digest()
    whole = body[:9] + struct.pack("<Q", size) + body[17:] + trailer + digest
    put("record", "whole", b"\0" + whole)
    put("record", "body", b"\1" + body)
    put("record", "cut", b"\0" + whole[: len(whole) // 2])


if __name__ == "__main__":
    console()
    kernel()
    loader()
    calls()
    record()
