#!/usr/bin/env python3
"""Both engines of keyfold (KEYFOLD_THREADS=1 and the default) against cat,
with standard output /dev/null, a file on tmpfs and a pipe to cat: whole
processes timed round by round, the commands of a round alternating, and
the ratio to cat taken within each round; then the same on two cores.

    bench/engines.py --build build-bench --corpus FILE [--rounds N]
        [--cores 0,1]             (the two CPUs of the two-core rows)
        [--threads 1,2,4,8,...]   (also time the default engine at these counts)
"""
import argparse
import os
import statistics
import subprocess
import time

TMPFS_OUT = "/dev/shm/keyfold-bench.out"


def run_once(argv, input_path, output, env, cpus):
    """Wall seconds of one run: stdin the file, stdout `output` ("null",
    "tmpfs" or "pipe", the pipe read by cat into /dev/null)."""
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    with open(input_path, "rb") as stdin, open(os.devnull, "wb") as null:
        if output == "tmpfs":
            target = open(TMPFS_OUT, "wb")  # emptied before the clock starts
        else:
            target = null
        with target:
            start = time.perf_counter()
            if output == "pipe":
                first = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, env=env,
                                         preexec_fn=preexec)
                second = subprocess.Popen(["cat"], stdin=first.stdout, stdout=null,
                                          preexec_fn=preexec)
                first.stdout.close()
                statuses = [first.wait(), second.wait()]
            else:
                statuses = [subprocess.Popen(argv, stdin=stdin, stdout=target, env=env,
                                             preexec_fn=preexec).wait()]
            elapsed = time.perf_counter() - start
    if any(statuses):
        raise SystemExit(f"{' '.join(argv)} failed: {statuses}")
    return elapsed


def measure(commands, input_path, output, rounds, cpus=None):
    """Each round runs every command once, in turn; one warm-up round first."""
    times = {name: [] for name, _, _ in commands}
    for round_number in range(rounds + 1):
        for name, argv, env in commands:
            elapsed = run_once(argv, input_path, output, env, cpus)
            if round_number > 0:
                times[name].append(elapsed)
    return times


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def peak_rss_kib(argv, input_path, env):
    with open(input_path, "rb") as stdin:
        report = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                check=True, env=env)
    return int(report.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--threads", default="")
    args = parser.parse_args()
    keyfold = os.path.abspath(os.path.join(args.build, "keyfold"))
    one = dict(os.environ, KEYFOLD_THREADS="1")
    default = {k: v for k, v in os.environ.items() if k != "KEYFOLD_THREADS"}
    cat = subprocess.run(["sh", "-c", "command -v cat"], capture_output=True, text=True,
                         check=True).stdout.strip()
    commands = [("cat", [cat], default)]
    for flag in ["", "-c"]:
        argv = [keyfold] + ([flag] if flag else [])
        commands.append((f"keyfold {flag} 1 thread".replace("  ", " "), argv, one))
        commands.append((f"keyfold {flag} default".replace("  ", " "), argv, default))
    affinity = len(os.sched_getaffinity(0))
    print()
    print(f"engines: corpus {os.path.getsize(args.corpus) / 1e9:.2f} GB; {args.rounds} rounds; "
          f"{affinity} CPUs in the affinity mask, so {min(affinity, 8)} workers by default; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    names = [name for name, _, _ in commands[1:]]
    print()
    print("| output | " + " | ".join(f"`{n}` × cat" for n in names) + " | cat s |")
    print("|---|" + "---:|" * (len(names) + 1))
    for output, label in [("null", "/dev/null"), ("tmpfs", "file on tmpfs"),
                          ("pipe", "pipe to cat")]:
        times = measure(commands, args.corpus, output, args.rounds)
        print(f"| {label} | " + " | ".join(f"{ratio(times, n, 'cat'):.2f}" for n in names) +
              f" | {statistics.median(times['cat']):.3f} |")
    if os.path.exists(TMPFS_OUT):
        os.remove(TMPFS_OUT)
    cpus = {int(x) for x in args.cores.split(",")} & os.sched_getaffinity(0)
    if len(cpus) == 2:
        times = measure(commands, args.corpus, "null", args.rounds, cpus)
        print(f"| /dev/null, 2 cores (CPUs {args.cores}) | " +
              " | ".join(f"{ratio(times, n, 'cat'):.2f}" for n in names) +
              f" | {statistics.median(times['cat']):.3f} |")
        print()
        print(f"on 2 cores, the default against one thread: plain "
              f"{ratio(times, 'keyfold default', 'keyfold 1 thread'):.2f}×, -c "
              f"{ratio(times, 'keyfold -c default', 'keyfold -c 1 thread'):.2f}×")
    peaks = {name: peak_rss_kib(argv, args.corpus, env) for name, argv, env in commands[1:]}
    print("peak RSS: " + ", ".join(f"{n} {peaks[n] / 1024:.1f} MiB" for n in names))
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    if args.threads:
        counts = [int(x) for x in args.threads.split(",")]
        scan = [("cat", [cat], default)]
        for count in counts:
            env = dict(os.environ, KEYFOLD_THREADS=str(count))
            scan.append((f"{count} plain", [keyfold], env))
            scan.append((f"{count} -c", [keyfold, "-c"], env))
        times = measure(scan, args.corpus, "null", args.rounds)
        print()
        print("| threads | plain × cat | -c × cat |")
        print("|---:|---:|---:|")
        for count in counts:
            print(f"| {count} | {ratio(times, f'{count} plain', 'cat'):.2f} | "
                  f"{ratio(times, f'{count} -c', 'cat'):.2f} |")


if __name__ == "__main__":
    main()
