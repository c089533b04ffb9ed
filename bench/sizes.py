#!/usr/bin/env python3
"""keyfold against cat and mawk at the sizes people mostly have: the
corpus cut to each size, from a file on the disk into /dev/null, a pipe
(`... | cat > /dev/null`) and a file on the disk (removed and every file
system synced before the clock starts), in both modes.

Whole processes are timed, none under GNU time (its own start-up would hide
a small input's differences). Within a round every command of a cell runs
once, in an order that turns round by round; a figure is the median over
the rounds of a command's time divided by cat's (or mawk's) in the same
round. Small sizes get more rounds, so that every cell takes about the same
time. The load average is printed with each table.

    bench/sizes.py [--build build-bench] [--corpus FILE] [--sizes 4K,1M,...]
        [--outputs null,pipe,disk] [--seconds S] [--binary PATH] [--cores 0,1]
"""
import argparse
import os
import shutil
import statistics
import subprocess

from harness import AWK_PLAIN
from matrix import Cell, LABELS, load

SIZES = "4K,10K,100K,1M,4M,16M,30M,40M,100M"
UNITS = {"K": 1000, "M": 1000_000, "G": 1000_000_000}


def parse_size(text):
    unit = UNITS.get(text[-1].upper(), 1)
    return int(text[:-1] if unit > 1 else text) * unit


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--corpus", help="default: 100 MB made by the build's make_corpus")
    parser.add_argument("--sizes", default=SIZES)
    parser.add_argument("--outputs", default="null,pipe,disk")
    parser.add_argument("--seconds", type=float, default=3.0,
                        help="about how long cat runs in each cell, all rounds together")
    parser.add_argument("--binary", help="default: the keyfold of --build")
    parser.add_argument("--cores", default="")
    args = parser.parse_args()
    sizes = [parse_size(s) for s in args.sizes.split(",")]
    keyfold = os.path.abspath(args.binary or os.path.join(args.build, "keyfold"))
    if args.cores:
        os.sched_setaffinity(0, {int(x) for x in args.cores.split(",")})

    corpus = args.corpus
    if not corpus:
        corpus = os.path.join("bench", "corpus", f"kv-{max(sizes)}.txt")
        if not os.path.exists(corpus) or os.path.getsize(corpus) < max(sizes):
            os.makedirs(os.path.dirname(corpus), exist_ok=True)
            with open(corpus, "wb") as out:
                subprocess.run([os.path.join(args.build, "bench", "make_corpus"), str(max(sizes))],
                               stdout=out, check=True)
    corpus = os.path.abspath(corpus)
    work = os.path.join(os.path.dirname(corpus), f"keyfold-sizes-{os.getpid()}")
    os.makedirs(work)
    mawk = shutil.which("mawk")
    commands = [("cat", ["cat"]), ("plain", [keyfold]), ("-c", [keyfold, "-c"])]
    if mawk:
        commands.append(("mawk", [mawk, AWK_PLAIN]))
    else:
        print("note: mawk is not installed; its column is left out")
    env = {k: v for k, v in os.environ.items() if k != "KEYFOLD_THREADS"}

    print(f"sizes: {keyfold}; corpus {corpus} cut to each size; "
          f"{len(os.sched_getaffinity(0))} CPUs in the affinity mask")
    try:
        for sink in args.outputs.split(","):
            print()
            print(f"### from a disk file into {LABELS[sink]} (load average {load()})")
            print()
            print("| size | keyfold × cat | keyfold -c × cat | keyfold × mawk | cat ms | rounds |")
            print("|---:|---:|---:|---:|---:|---:|")
            for size in sizes:
                cut = os.path.join(work, "input")
                with open(corpus, "rb") as source, open(cut, "wb") as target:
                    target.write(source.read(size))
                paths = {"disk": cut, "out-disk": os.path.join(work, "output"),
                         "rss": os.path.join(work, "rss")}
                cell = Cell("disk", sink, paths)
                # A warm-up round, which also tells how many rounds fit.
                cat_time = min(cell.run(argv, env, peak_rss=False)[0] for _, argv in commands[:1] * 3)
                for _, argv in commands[1:]:
                    cell.run(argv, env, peak_rss=False)
                rounds = max(7, min(301, int(args.seconds / cat_time)))
                times = {name: [] for name, _ in commands}
                for round_number in range(rounds):
                    turn = round_number % len(commands)
                    for name, argv in commands[turn:] + commands[:turn]:
                        times[name].append(cell.run(argv, env, peak_rss=False)[0])
                ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))
                against_mawk = f"{ratio('plain', 'mawk'):.2f}" if mawk else "–"
                label = next((f"{size // u}{k}" for k, u in reversed(UNITS.items())
                              if size % u == 0 and size >= u), str(size))
                print(f"| {label} | {ratio('plain', 'cat'):.2f} | {ratio('-c', 'cat'):.2f} | "
                      f"{against_mawk} | {statistics.median(times['cat']) * 1e3:.2f} | {rounds} |",
                      flush=True)
            print(f"(load average at the end: {load()})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
