#!/usr/bin/env python3
"""Times whole commands on one input, round by round, and prints medians,
throughput, the ratios to cat and to keyfold taken within each round, and
peak memory; then checks the one-liners a user would write instead against
keyfold's output, on the corpus and on edge cases."""
import argparse
import hashlib
import os
import platform
import shlex
import statistics
import subprocess
import time

# What a user would write instead of keyfold, as (name, tool, arguments, the
# keyfold mode it stands for). One set of awk programs serves mawk and gawk.
PERL_PLAIN = r's/^([ \t]*)([^ \t\n]+)(?=[ \t\n])/$1\L$2/'
PERL_ROTATE = (r's/^([ \t]*)([^ \t\n]+)[ \t]+([^ \t\n]+)(.*)\n\z/'
               r'lc($3).$4.(length $1 ? $1 : "\t").$2."\n"/e or ' + PERL_PLAIN)
SED_PLAIN = r's/^([ \t]*)([^ \t]+)/\1\L\2/'
SED_ROTATE = (r's/^([^ \t]+)[ \t]+([^ \t]+)(.*)$/\L\2\E\3\t\1/;t;'
              r's/^([ \t]+)([^ \t]+)[ \t]+([^ \t]+)(.*)$/\L\3\E\4\1\2/;t;' + SED_PLAIN)
AWK_LOWER = (r'if (match($0, /^[ \t]*[^ \t]+/)) '
             r'$0 = tolower(substr($0, 1, RLENGTH)) substr($0, RLENGTH + 1); print')
AWK_PLAIN = '{ ' + AWK_LOWER + ' }'
AWK_ROTATE = (r'{ l = $0; sub(/[^ \t].*/, "", l); r = substr($0, length(l) + 1); '
              r'if (match(r, /[ \t]+[^ \t]/)) '
              r'$0 = substr(r, RSTART + RLENGTH - 1) (l == "" ? "\t" : l) substr(r, 1, RSTART - 1); '
              + AWK_LOWER + ' }')
PEERS = [
    ("perl", "perl", ["-pe", PERL_PLAIN], "keyfold"),
    ("perl -c", "perl", ["-pe", PERL_ROTATE], "keyfold -c"),
    ("sed", "sed", ["-E", SED_PLAIN], "keyfold"),
    ("sed -c", "sed", ["-E", SED_ROTATE], "keyfold -c"),
    ("mawk", "mawk", [AWK_PLAIN], "keyfold"),
    ("mawk -c", "mawk", [AWK_ROTATE], "keyfold -c"),
    ("gawk", "gawk", [AWK_PLAIN], "keyfold"),
    ("gawk -c", "gawk", [AWK_ROTATE], "keyfold -c"),
]

# The README's edge cases, each a small input of its own.
EDGE_CASES = {
    "NUL": b"KEY\0X VALUE\nA\0B\n",
    "CR": b"Key Value\r\nKey\r\n",
    "leading runs": b"  \tAlpha  Beta Gamma  \n\tOne\n \t \n",
    "tabs": b"KEY\tVALUE\tMORE\nONE\t\n",
    "no newline, one field": b"First Line\nABC",
    "no newline, two fields": b"First Line\nABC DEF",
    "long lines": b"KEY " + b"v" * 10000 + b"\n" + b"K" * 10000 + b" Value\n",
    "UTF-8 letters": "ÉTÉ Summer\nSummer ÉTÉ x\n".encode(),
    "bytes not UTF-8": b"\xc9TE Value\nValue \xc9TE x\n",
}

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

def output_digest(argv, input_path, env=None):
    """SHA-256 of what one run writes, and its exit status."""
    with open(input_path, "rb") as stdin:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        digest = hashlib.sha256()
        for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
            digest.update(chunk)
        return digest.hexdigest(), proc.wait()

def differing_edge_cases(argv, keyfold_argv, env):
    """Names of the edge cases on which a command's output is not keyfold's."""
    run = lambda command, data: subprocess.run(command, input=data, capture_output=True,
                                               env=env).stdout
    return [name for name, data in EDGE_CASES.items()
            if run(argv, data) != run(keyfold_argv, data)]

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    keyfold = os.path.abspath(os.path.join(args.build, "keyfold"))
    baseline = os.path.abspath(os.path.join(args.build, "bench", "line_baseline"))
    which = lambda tool: subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                                        text=True).stdout.strip()
    cat, tr = which("cat"), which("tr")
    # (name, argv, the keyfold mode it is compared with)
    commands = [
        ("cat", [cat], "keyfold"),
        ("tr A-Z a-z", [tr, "A-Z", "a-z"], "keyfold"),
        ("line-at-a-time", [baseline], "keyfold"),
        ("line-at-a-time -c", [baseline, "-c"], "keyfold -c"),
        ("keyfold", [keyfold], "keyfold"),
        ("keyfold -c", [keyfold, "-c"], "keyfold -c"),
    ]
    peers = []
    for name, tool, tool_args, mode in PEERS:
        path = which(tool)
        if not path:
            print(f"note: {tool} is not installed; `{name}` skipped")
        elif tool == "sed" and b"GNU" not in subprocess.run([path, "--version"],
                                                           capture_output=True).stdout:
            print(f"note: {path} is not GNU sed (no \\L); `{name}` skipped")
        else:
            peers.append((name, [path, *tool_args], mode))
    argv_of = {name: argv for name, argv, _ in commands + peers}
    locale = os.environ.get("LC_ALL") or os.environ.get("LC_CTYPE") or os.environ.get("LANG") or "C"
    size = os.path.getsize(args.corpus)
    print(f"cpu: {cpu_model()}, {os.cpu_count()} cores; corpus {size / 1e9:.2f} GB "
          f"({args.corpus}); {args.rounds} rounds; stdin a file, stdout /dev/null; "
          f"locale {locale}; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print()
    for name, argv, _ in peers:
        print(f"- `{name}`: `{shlex.join([os.path.basename(argv[0]), *argv[1:]])}`")
    timed = [(name, argv) for name, argv, _ in commands + peers]
    times, peaks = measure(timed, args.corpus, args.rounds)
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))
    digests = {name: output_digest(argv_of[name], args.corpus) for name in ("keyfold", "keyfold -c")}
    print()
    print("| command | median s | GB/s | × cat | × keyfold | peak RSS | same bytes as keyfold |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for name, argv, mode in commands + peers:
        median = statistics.median(times[name])
        if name == "cat" or name.startswith("tr "):
            same = "(another job)"
        else:
            same = "yes" if output_digest(argv, args.corpus) == digests[mode] else "no"
        print(f"| `{name}` | {median:.3f} | {size / median / 1e9:.2f} | "
              f"{ratio(name, 'cat'):.2f} | {ratio(name, mode):.2f} | "
              f"{peaks[name] / 1024:.1f} MiB | {same} |")
    print(f"(load average after the rounds: {' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    print()
    print(f"keyfold is {ratio('line-at-a-time', 'keyfold'):.1f}× faster than line-at-a-time "
          f"in plain mode, {ratio('line-at-a-time -c', 'keyfold -c'):.1f}× with -c")

    print()
    print("edge cases where a one-liner's output is not keyfold's:")
    for locale_name in ("C", "C.UTF-8"):
        env = {**os.environ, "LC_ALL": locale_name}
        for name, argv, mode in peers:
            differing = differing_edge_cases(argv, argv_of[mode], env)
            print(f"- `{name}` (LC_ALL={locale_name}): {'; '.join(differing) or 'none'}")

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
