#!/usr/bin/env python3
"""Times whole commands on one input, round by round, and prints medians,
throughput, the ratio to cat taken within each round, and peak memory."""
import argparse
import os
import platform
import statistics
import subprocess
import time

def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"

def run_once(argv, input_path):
    """Wall seconds of one run with stdin from the file."""
    with open(input_path, "rb") as stdin, open(os.devnull, "wb") as stdout:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, stdin.fileno(), 0),
            (os.POSIX_SPAWN_DUP2, stdout.fileno(), 1)])
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {status}")
    return elapsed

def peak_rss_kib(argv, input_path):
    """Peak RSS of one run, by GNU time: a child of this interpreter would
    count the interpreter's own size from before its exec."""
    with open(input_path, "rb") as stdin:
        report = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                check=True)
    return int(report.stderr.strip().splitlines()[-1])

def measure(commands, input_path, rounds):
    """Each round runs every command once, in turn; one warm-up round first."""
    times = {name: [] for name, _ in commands}
    for round_number in range(rounds + 1):
        for name, argv in commands:
            elapsed = run_once(argv, input_path)
            if round_number > 0:
                times[name].append(elapsed)
    peaks = {name: peak_rss_kib(argv, input_path) for name, argv in commands}
    return times, peaks

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    keyfold = os.path.abspath(os.path.join(args.build, "keyfold"))
    baseline = os.path.abspath(os.path.join(args.build, "bench", "line_baseline"))
    which = lambda tool: subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                                        text=True, check=True).stdout.strip()
    cat, tr = which("cat"), which("tr")
    commands = [
        ("cat", [cat]),
        ("tr A-Z a-z", [tr, "A-Z", "a-z"]),
        ("line-at-a-time", [baseline]),
        ("line-at-a-time -c", [baseline, "-c"]),
        ("keyfold", [keyfold]),
        ("keyfold -c", [keyfold, "-c"]),
    ]
    size = os.path.getsize(args.corpus)
    print(f"cpu: {cpu_model()}, {os.cpu_count()} cores; corpus {size / 1e9:.2f} GB "
          f"({args.corpus}); {args.rounds} rounds; stdin a file, stdout /dev/null")
    times, peaks = measure(commands, args.corpus, args.rounds)
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))
    print()
    print("| command | median s | GB/s | × cat | peak RSS |")
    print("|---|---:|---:|---:|---:|")
    for name, _ in commands:
        median = statistics.median(times[name])
        print(f"| `{name}` | {median:.3f} | {size / median / 1e9:.2f} | "
              f"{ratio(name, 'cat'):.2f} | {peaks[name] / 1024:.1f} MiB |")
    print()
    print(f"keyfold is {ratio('line-at-a-time', 'keyfold'):.1f}× faster than line-at-a-time "
          f"in plain mode, {ratio('line-at-a-time -c', 'keyfold -c'):.1f}× with -c")

    empty = [("cat", [cat]), ("keyfold", [keyfold])]
    start_times, _ = measure(empty, os.devnull, 101)
    startup = statistics.median(k / c for k, c in zip(start_times["keyfold"], start_times["cat"]))
    print(f"start-up on empty input: keyfold {statistics.median(start_times['keyfold']) * 1e3:.2f} ms, "
          f"{startup:.2f}× cat")

    # One 200 MB line: plain mode passes it through once its key has ended;
    # rotation holds the line it rotates.
    long_line = os.path.join(os.path.dirname(args.corpus), "long-line.txt")
    if not os.path.exists(long_line) or os.path.getsize(long_line) != 200_000_005:
        with open(long_line, "wb") as out:
            out.write(b"Key ")
            out.write(b"Value" * 40_000_000)
            out.write(b"\n")
    long_peaks = {name: peak_rss_kib(argv, long_line)
                  for name, argv in [("keyfold", [keyfold]), ("keyfold -c", [keyfold, "-c"])]}
    print(f"one 200 MB line: peak RSS {long_peaks['keyfold'] / 1024:.1f} MiB plain, "
          f"{long_peaks['keyfold -c'] / 1024:.1f} MiB with -c "
          f"({long_peaks['keyfold -c'] * 1024 / 200e6:.2f}× the line)")

if __name__ == "__main__":
    main()
