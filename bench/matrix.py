#!/usr/bin/env python3
"""keyfold against cat doing the same job, in every combination of where
the input comes from and where the output goes:

  inputs:  disk   the corpus on the ordinary disk (in the page cache)
           tmpfs  a copy of it in /dev/shm
           pipe   `cat CORPUS | ...`
  outputs: null   /dev/null
           tmpfs  a file in /dev/shm, removed before the clock starts
           disk   a file next to the corpus, removed and every file system
                  synced before the clock starts: otherwise the writeback
                  of earlier runs lands in later ones and moves a cell by 2x
           pipe   `... | cat > /dev/null`

for both modes, the default thread count and KEYFOLD_THREADS=1, and for one
or more builds. Whole processes are timed. Within a round every command of
a cell runs once, cat first, the others in an order that turns round by
round; the figure of a command is the median over the rounds of its time
divided by cat's in the same round. Peak RSS is that of the keyfold process
alone: the command in the middle of each job runs under GNU time (cat too,
so that both pay for it), because a process spawned from python starts
with python's own peak, which Linux carries over exec into its rusage. The
load average is printed at the start and end.

    bench/matrix.py [--build build-bench] [--size BYTES | --corpus FILE]
        [--rounds N] [--quick] [--binary [LABEL=]PATH]...
        [--inputs disk,tmpfs,pipe] [--outputs null,tmpfs,disk,pipe]
        [--threads default,1] [--modes plain,-c] [--cores 0,1]

--binary, given more than once, compares builds side by side (default: the
keyfold of --build). --threads takes any counts (`--threads 1,2,4,8`).
--cores runs every process of the benchmark on those CPUs only.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

INPUTS = ["disk", "tmpfs", "pipe"]
OUTPUTS = ["null", "tmpfs", "disk", "pipe"]
LABELS = {"disk": "disk file", "tmpfs": "tmpfs file", "pipe": "pipe", "null": "/dev/null"}
SHM = "/dev/shm"


def file_system(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


class Cell:
    """Where one cell's input comes from and its output goes."""

    def __init__(self, source, sink, paths):
        self.source, self.sink, self.paths = source, sink, paths

    def run(self, argv, env, peak_rss=True):
        """Runs the job once with `argv` in the middle: (wall seconds, peak
        RSS in KiB of the `argv` process, or None without `peak_rss`: GNU
        time's own start-up would hide a small input's differences)."""
        opened, pids = [], []

        def fd(path, flags):
            descriptor = os.open(path, flags | os.O_CLOEXEC, 0o644)
            opened.append(descriptor)
            return descriptor

        null = fd(os.devnull, os.O_WRONLY)
        stdin = None if self.source == "pipe" else fd(self.paths[self.source], os.O_RDONLY)
        stdout = null
        if self.sink in ("tmpfs", "disk"):
            output = self.paths["out-" + self.sink]
            if os.path.exists(output):
                os.remove(output)
            if self.sink == "disk":
                os.sync()
            stdout = fd(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)

        def spawn(command, stdin_fd, stdout_fd, environment):
            actions = [(os.POSIX_SPAWN_DUP2, stdin_fd, 0)] if stdin_fd is not None else []
            actions.append((os.POSIX_SPAWN_DUP2, stdout_fd, 1))
            pid = os.posix_spawnp(command[0], command, environment, file_actions=actions)
            pids.append(pid)
            return pid

        report = self.paths["rss"]
        if peak_rss:
            argv = ["/usr/bin/time", "-f", "%M", "-o", report] + argv
        start = time.perf_counter()
        if self.source == "pipe":
            read_end, write_end = os.pipe()
            opened += [read_end, write_end]
            spawn(["cat", self.paths["disk"]], None, write_end, os.environ)
            os.close(write_end)
            opened.remove(write_end)
            stdin = read_end
        if self.sink == "pipe":
            read_end, write_end = os.pipe()
            spawn(argv, stdin, write_end, env)
            os.close(write_end)
            spawn(["cat"], read_end, null, os.environ)
            os.close(read_end)
        else:
            spawn(argv, stdin, stdout, env)
        for descriptor in opened:
            os.close(descriptor)
        failed = []
        for pid in pids:
            _, status = os.waitpid(pid, 0)
            if status != 0:
                failed.append(status)
        elapsed = time.perf_counter() - start
        if failed:
            sys.exit(f"{' '.join(argv)} ({self.source} -> {self.sink}) failed: {failed}")
        if not peak_rss:
            return elapsed, None
        with open(report) as lines:
            return elapsed, int(lines.read().split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--size", type=int)
    parser.add_argument("--corpus")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--quick", action="store_true",
                        help="a 200 MB corpus and 5 rounds unless given")
    parser.add_argument("--binary", action="append", default=[])
    parser.add_argument("--inputs", default=",".join(INPUTS))
    parser.add_argument("--outputs", default=",".join(OUTPUTS))
    parser.add_argument("--threads", default="default,1")
    parser.add_argument("--modes", default="plain,-c")
    parser.add_argument("--cores", default="")
    args = parser.parse_args()
    rounds = args.rounds or (5 if args.quick else 9)
    size = args.size or (200_000_000 if args.quick else 1_000_000_000)

    corpus = args.corpus
    if not corpus:
        corpus = os.path.join("bench", "corpus", f"kv-{size}.txt")
        if not os.path.exists(corpus) or os.path.getsize(corpus) < size:
            os.makedirs(os.path.dirname(corpus), exist_ok=True)
            with open(corpus, "wb") as out:
                subprocess.run([os.path.join(args.build, "bench", "make_corpus"), str(size)],
                               stdout=out, check=True)
    corpus = os.path.abspath(corpus)
    binaries = []
    for given in args.binary or [os.path.join(args.build, "keyfold")]:
        label, _, path = given.rpartition("=")
        binaries.append((label or os.path.basename(os.path.dirname(os.path.abspath(path))) or path,
                         os.path.abspath(path)))
    if args.cores:
        os.sched_setaffinity(0, {int(x) for x in args.cores.split(",")})

    inputs = args.inputs.split(",")
    outputs = args.outputs.split(",")
    disk_dir = os.path.dirname(corpus)
    paths = {"disk": corpus, "tmpfs": os.path.join(SHM, f"keyfold-matrix-{os.getpid()}.in"),
             "out-tmpfs": os.path.join(SHM, f"keyfold-matrix-{os.getpid()}.out"),
             "out-disk": os.path.join(disk_dir, f"keyfold-matrix-{os.getpid()}.out"),
             "rss": os.path.join(SHM, f"keyfold-matrix-{os.getpid()}.rss")}
    if "tmpfs" in inputs:
        shutil.copyfile(corpus, paths["tmpfs"])

    plain_env = {k: v for k, v in os.environ.items() if k != "KEYFOLD_THREADS"}
    variants = []  # (binary label, column name, argv, environment)
    for label, path in binaries:
        for mode in args.modes.split(","):
            for threads in args.threads.split(","):
                env = plain_env if threads == "default" else dict(plain_env, KEYFOLD_THREADS=threads)
                name = f"{mode} {'default' if threads == 'default' else threads + ' thr'}"
                variants.append((label, name, [path] + ([] if mode == "plain" else [mode]), env))

    affinity = len(os.sched_getaffinity(0))
    print(f"matrix: corpus {os.path.getsize(corpus) / 1e9:.2f} GB ({file_system(disk_dir)} "
          f"{disk_dir}, tmpfs {SHM}: {file_system(SHM)}); {rounds} rounds; {affinity} CPUs "
          f"in the affinity mask; load average at start {load()}")
    for label, path in binaries:
        print(f"  {label}: {path}")
    print()
    several = len(binaries) > 1
    columns = [f"{label} {name}" if several else name for label, name, _, _ in variants]
    print("| input → output | " + " | ".join(f"{c} × cat" for c in columns) + " | cat s |")
    print("|---|" + "---:|" * (len(columns) + 1))
    peaks, pairs = {}, {}
    try:
        for source in inputs:
            for sink in outputs:
                cell = Cell(source, sink, paths)
                cat_times, times = [], [[] for _ in variants]
                peak = [0] * len(variants)
                for round_number in range(rounds + 1):
                    cat_time, _ = cell.run(["cat"], os.environ)
                    order = list(range(len(variants)))
                    turn = round_number % len(order)
                    for i in order[turn:] + order[:turn]:
                        elapsed, rss = cell.run(variants[i][2], variants[i][3])
                        peak[i] = max(peak[i], rss)
                        if round_number > 0:
                            times[i].append(elapsed)
                    if round_number > 0:
                        cat_times.append(cat_time)
                ratios = [statistics.median(t / c for t, c in zip(ts, cat_times)) for ts in times]
                row = f"{LABELS[source]} → {LABELS[sink]}"
                print(f"| {row} | " + " | ".join(f"{r:.2f}" for r in ratios) +
                      f" | {statistics.median(cat_times):.3f} |", flush=True)
                peaks[row] = peak
                pairs[row] = times
    finally:
        for name in ("tmpfs", "out-tmpfs", "out-disk", "rss"):
            if os.path.exists(paths[name]):
                os.remove(paths[name])

    print()
    print("peak RSS of the keyfold process, MiB (the most over all rounds):")
    print()
    print("| input → output | " + " | ".join(columns) + " |")
    print("|---|" + "---:|" * len(columns))
    for row, peak in peaks.items():
        print(f"| {row} | " + " | ".join(f"{p / 1024:.1f}" for p in peak) + " |")
    # The default against one thread, within each round.
    defaults = [(i, j) for i, a in enumerate(variants) for j, b in enumerate(variants)
                if a[0] == b[0] and a[2] == b[2] and a[1].endswith("default")
                and b[1].endswith(" 1 thr")]
    if defaults:
        print()
        print("default ÷ 1 thread (median of per-round ratios):")
        print()
        print("| input → output | " + " | ".join(columns[i] for i, _ in defaults) + " |")
        print("|---|" + "---:|" * len(defaults))
        for row, times in pairs.items():
            print(f"| {row} | " + " | ".join(
                f"{statistics.median(a / b for a, b in zip(times[i], times[j])):.2f}"
                for i, j in defaults) + " |")
    print()
    print(f"load average at end {load()}")


if __name__ == "__main__":
    main()
