#!/usr/bin/env python3
"""Instructions per input byte of each kernel, counted under qemu-user.

Runs a cross build's kernel_rate for one batch per mode under the build's
emulator with qemu's translation and execution logs (-d in_asm,exec,nochain):
each executed block's instructions are added to the kernel function holding
it. A count, not a time, so it does not depend on how fast the emulator is;
it does not see how fast the target's processor runs each instruction.

    bench/instructions_per_byte.py build-aarch64
"""
import collections
import os
import re
import subprocess
import sys
import tempfile


def main(build):
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    emulator = re.search(r"^CMAKE_CROSSCOMPILING_EMULATOR:STRING=(.*)$", cache, re.M)
    if not emulator:
        sys.exit(f"{build} is not a cross build with an emulator")
    nm = re.search(r"^CMAKE_NM:\w+=(.*)$", cache, re.M).group(1)
    program = os.path.join(build, "bench", "kernel_rate")

    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "log")
        run = subprocess.run(emulator.group(1).split(";") +
                             ["-d", "page,in_asm,exec,nochain", "-D", log, program, "0"],
                             capture_output=True, text=True, check=True)
        block = int(re.search(r"block of (\d+) bytes, (\d+) passes", run.stdout).group(1))
        passes = int(re.search(r"(\d+) passes a batch", run.stdout).group(1))
        sizes, runs, base = {}, collections.Counter(), None
        start = None
        with open(log, errors="replace") as lines:
            for line in lines:
                if base is None:  # the program is the first mapping, executable
                    mapping = re.match(r"([0-9a-f]+)-[0-9a-f]+ [0-9a-f]+ r-x", line)
                    if mapping:
                        base = int(mapping.group(1), 16)
                if line.startswith("IN:"):
                    start = None
                elif (instruction := re.match(r"0x([0-9a-f]+):\s", line)):
                    pc = int(instruction.group(1), 16)
                    start = pc if start is None else start
                    sizes[start] = sizes.get(start, 0) + (pc >= start)
                elif line.startswith("Trace"):
                    start = None
                    runs[int(line.split("[")[1].split("/")[1], 16)] += 1

    functions = []
    symbols = subprocess.run([nm, "-C", "-S", "--defined-only", program],
                             capture_output=True, text=True, check=True).stdout
    for line in symbols.splitlines():
        fields = line.split(" ", 3)
        named = len(fields) == 4 and re.search(
            r"keyfold::(\w+)::(lowercase_first_fields|rotate_lines)<", fields[3])
        if named:
            low = base + int(fields[0], 16)
            functions.append((low, low + int(fields[1], 16), named.group(1), named.group(2)))
    counts = collections.Counter()
    for pc, times in runs.items():
        for low, high, kernel, mode in functions:
            if low <= pc < high:
                counts[kernel, mode] += times * sizes.get(pc, 0)
    for (kernel, mode), count in sorted(counts.items()):
        name = "plain" if mode == "lowercase_first_fields" else "rotate"
        print(f"{kernel:10} {name:6} {count / (block * passes):6.2f} instructions a byte")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build-aarch64")
