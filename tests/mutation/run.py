#!/usr/bin/env python3
"""Planted faults: each one applied alone to a copy of the tree, rebuilt and
put to the test suite, which must fail on it.

The faults are in faults.txt next to this script (the format is described at
its top). Every fault's original text must occur exactly once in its file; one
that does not is stale, reported and counted as a failure of the run, so that
a change to the code cannot quietly retire a fault. A fault the compiler
refuses is reported too: it tests nothing.

Each worker has its own copy of the tree and its own build folder, built once
and then rebuilt incrementally: a fault is written into the copy, the build
and the suite run, and the original file is put back. A fault in a room of
src/ meets the tests of that room (tests/ROOM/) first, and the rest of the
suite only if they pass: most faults are killed in seconds where the whole
suite takes minutes. A suite that fails, or runs past its bound (a hang),
kills the fault. The bound is measured, not fixed: the unchanged tree's own
suite, timed in that worker for that kind of build (a ThreadSanitizer suite
takes several times a release one, and a machine of two cores several times
one of fifteen), times --margin, plus --timeout seconds; for a room's tests
alone, their own time in that suite, times --margin, plus --timeout. The
unchanged tree's own run is bounded only by each test's timeout in ctest; when
it fails, the tests that failed or did not finish are named, with the end of
ctest's output. A killed fault is shown with the first test that failed on it.

The defaults are those of CI's faults stage (`bash .ci/run faults`), which
passes only the sample and its seed: with the same CPUs, `--only NAME`
tries a fault on the builds, with the share of the CPUs and the bounds,
that the stage tries it with.

    tests/mutation/run.py                    # every fault
    tests/mutation/run.py --sample 25 --seed "$(git rev-parse HEAD)"   # CI's sample
    tests/mutation/run.py --only plain-capital-takes-at portable-zero-classic
    tests/mutation/run.py --list

--sample N takes N of the non-equivalent faults, chosen by Python's
random.Random(seed).sample over the faults in file order: the same seed gives
the same sample, so a CI run that seeds from its commit is reproducible and
each commit tries a different part of the set.

Exit status: 0 when every fault that was run was killed and none is stale or
refused by the compiler; 1 otherwise; 2 when the unchanged tree does not pass
its own suite.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent


@dataclass
class Fault:
    name: str
    file: str
    find: str = ""
    replace: str = ""
    equivalent: str = ""  # why it changes no behaviour; such faults are not run
    sanitizer: str = ""  # "thread": tried on a ThreadSanitizer build, for memory orders
    line: int = 0  # where it starts in faults.txt
    status: str = ""
    detail: str = ""
    seconds: float = 0.0
    fields: set = field(default_factory=set)


def parse_faults(path):
    """Blocks of `key: value` lines, one fault a block, blocks apart by
    `fault:`. A value goes on over the following lines that begin with `|`
    (the `|` and one space after it dropped), joined by newlines, so that
    multi-line text needs no escapes."""
    faults, current, last_key = [], None, None
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        if raw.startswith("|"):
            if current is None or last_key not in ("find", "replace"):
                sys.exit(f"{path}:{number}: continuation outside find/replace")
            text = raw[2:] if raw.startswith("| ") else raw[1:]
            setattr(current, last_key, getattr(current, last_key) + "\n" + text)
            continue
        stripped = raw.strip()
        if not stripped or stripped.startswith("#"):
            last_key = None
            continue
        key, sep, value = raw.partition(":")
        key = key.strip()
        value = value[1:] if value.startswith(" ") else value
        if not sep or key not in ("fault", "file", "find", "replace", "equivalent", "sanitizer"):
            sys.exit(f"{path}:{number}: expected fault/file/find/replace/equivalent/sanitizer: {raw!r}")
        if key == "fault":
            current = Fault(name=value.strip(), file="", line=number)
            faults.append(current)
        elif current is None:
            sys.exit(f"{path}:{number}: {key} before the first fault")
        else:
            if key in current.fields:
                sys.exit(f"{path}:{number}: {key} twice in fault {current.name}")
            setattr(current, key, value if key in ("find", "replace") else value.strip())
        if current is not None:
            current.fields.add(key)
        last_key = key
    names = set()
    for fault in faults:
        missing = {"file", "find", "replace"} - fault.fields
        if missing:
            sys.exit(f"{path}:{fault.line}: fault {fault.name} lacks {', '.join(sorted(missing))}")
        if fault.sanitizer not in ("", "thread"):
            sys.exit(f"{path}:{fault.line}: fault {fault.name}: the only sanitizer is thread")
        if fault.find == fault.replace:
            sys.exit(f"{path}:{fault.line}: fault {fault.name} changes nothing")
        if fault.name in names:
            sys.exit(f"{path}:{fault.line}: fault name {fault.name} used twice")
        names.add(fault.name)
    return faults


def tree_files(source):
    """The files of the tree: those git knows of (tracked, or new and not
    ignored) in a checkout, else everything but build folders."""
    try:
        listed = subprocess.run(
            ["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True).stdout
        return [name for name in listed.decode().split("\0") if name and (source / name).is_file()]
    except (OSError, subprocess.CalledProcessError):
        return [str(p.relative_to(source)) for p in source.rglob("*")
                if p.is_file() and not p.relative_to(source).parts[0].startswith("build")]


def copy_tree(source, target, files):
    for name in files:
        to = target / name
        to.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, to)


def run_bounded(command, timeout, env=None):
    """(returncode or None on timeout, output); the whole process group is
    killed on timeout, so that a hung test does not outlive its run."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True, env=env)
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return None, output.decode(errors="replace")


print_lock = threading.Lock()

# A build of the tree for each kind of suite: the release build, and the
# ThreadSanitizer build (clang) for faults of memory order, which change no
# output on x86 but race.
BUILDS = {
    "": (["-DCMAKE_BUILD_TYPE=Release"], {}),
    "thread": (["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKEYFOLD_TSAN=ON"],
               {"CC": "clang", "CXX": "clang++"}),
}


class Worker:
    def __init__(self, index, root, files, args):
        self.tree = root / f"tree{index}"
        self.ready = {}  # kind of build -> None when built and passing, else the problem
        self.suite_seconds = {}  # kind of build -> the unchanged tree's suite, timed here
        self.test_seconds = {}  # kind of build -> {test: its time in that suite}
        self.timed = {""}  # kinds whose time has been told
        # The suite's temporary files, apart from everyone else's and
        # removed after each fault, so that a fault that makes a file grow
        # does not fill the disk.
        self.temp = self.tree / "tmp"
        self.args = args
        copy_tree(SOURCE, self.tree, files)

    def build_dir(self, kind):
        return self.tree / ("build-mutation" + (f"-{kind}" if kind else ""))

    def configure_and_check(self, kind=""):
        """Builds the unchanged tree and runs its suite once, the first time
        a kind of build is wanted: a fault is only killed by a suite that
        passes without it."""
        if kind not in self.ready:
            self.ready[kind] = self.first_build(kind)
            if self.ready[kind]:
                with print_lock:
                    print(f"{self.tree.name}: {self.ready[kind]}", flush=True)
        return self.ready[kind]

    def first_build(self, kind):
        flags, compilers = BUILDS[kind]
        code, output = run_bounded(
            ["cmake", "-S", str(self.tree), "-B", str(self.build_dir(kind))] + flags + self.args.cmake_arg,
            600, env=dict(os.environ, **compilers))
        if code != 0:
            return f"configure failed:\n{output[-3000:]}"
        code, output = self.compile(kind)
        if code != 0:
            return f"build of the unchanged tree failed:\n{output[-3000:]}"
        started = time.monotonic()
        code, output = self.test(kind, bound=None)
        if code != 0:
            return (f"suite fails on the unchanged tree ({kind or 'release'} build): "
                    f"{describe(failures(output, self.failed_log(kind)), output)}\n{output[-3000:]}")
        self.suite_seconds[kind] = time.monotonic() - started
        self.test_seconds[kind] = test_times(output)
        return None

    def bound(self, kind):
        """Seconds a suite run of this kind may take here before it counts
        as a hang."""
        return self.args.margin * self.suite_seconds[kind] + self.args.timeout

    def room_bound(self, kind, room):
        """The bound of a run of a room's tests alone: the time they took
        in the unchanged tree's suite, end to end, times --margin, plus
        --timeout seconds; not past the whole suite's."""
        taken = sum(seconds for name, seconds in self.test_seconds[kind].items() if re.match(room, name))
        return min(self.bound(kind), self.args.margin * taken + self.args.timeout)

    def compile(self, kind):
        return run_bounded(["cmake", "--build", str(self.build_dir(kind)), "-j", str(self.args.build_jobs)],
                           900)

    def failed_log(self, kind):
        return self.build_dir(kind) / "Testing" / "Temporary" / "LastTestsFailed.log"

    def test(self, kind, bound, select=()):
        """The suite, or the part of it that select (ctest's -R or -E and a
        pattern) names."""
        shutil.rmtree(self.temp, ignore_errors=True)
        # A process of a run that was killed may still have written into it.
        self.temp.mkdir(exist_ok=True)
        # A run that is killed writes no list of its failures: one left by
        # the run before must not be taken for its.
        self.failed_log(kind).unlink(missing_ok=True)
        env = dict(os.environ, TMPDIR=str(self.temp))
        if kind == "thread":
            env["TSAN_OPTIONS"] = "halt_on_error=1"
        try:
            return run_bounded(
                ["ctest", "--test-dir", str(self.build_dir(kind)), "-j", str(self.args.test_jobs),
                 "--stop-on-failure", "--timeout", str(self.args.timeout), "--output-on-failure", *select],
                bound, env=env)
        finally:
            shutil.rmtree(self.temp, ignore_errors=True)

    def try_fault(self, fault):
        path = self.tree / fault.file
        original = path.read_bytes()
        mutated = original.decode().replace(fault.find, fault.replace, 1).encode()
        started = time.monotonic()
        try:
            problem = self.configure_and_check(fault.sanitizer)
            if problem:
                fault.status, fault.detail = "no-baseline", problem.splitlines()[0]
                return
            if fault.sanitizer not in self.timed:
                self.timed.add(fault.sanitizer)
                with print_lock:
                    print(f"{self.tree.name}: the unchanged tree's {fault.sanitizer or 'release'} suite took "
                          f"{self.suite_seconds[fault.sanitizer]:.0f} s here, a fault's may take "
                          f"{self.bound(fault.sanitizer):.0f} s", flush=True)
            write_newer(path, mutated)
            code, output = self.compile(fault.sanitizer)
            if code != 0:
                fault.status, fault.detail = "unbuildable", tail_of(output, "error")
                return
            # The tests of the fault's own room first, which most often kill
            # it in a fraction of the suite's time; the rest only if they pass.
            room = room_tests(fault.file)
            if room:
                bound = self.room_bound(fault.sanitizer, room)
                code, output = self.test(fault.sanitizer, bound, ("-R", room))
            if not room or code == 0:
                bound = self.bound(fault.sanitizer)
                code, output = self.test(fault.sanitizer, bound, ("-E", room) if room else ())
            if code is None:
                fault.status = "killed"
                fault.detail = (f"suite ran past {bound:.0f} s (a hang): "
                                f"{describe_first(failures(output, self.failed_log(fault.sanitizer)), output)}")
            elif code != 0:
                fault.status = "killed"
                fault.detail = describe_first(failures(output, self.failed_log(fault.sanitizer)), output)
            else:
                fault.status = "survived"
        finally:
            write_newer(path, original)
            fault.seconds = time.monotonic() - started


def room_tests(file):
    """A ctest pattern for the tests of the room a file of src/ is in (those
    of tests/ROOM/), or None for a file outside the rooms."""
    parts = Path(file).parts
    if len(parts) < 3 or parts[0] != "src" or not (SOURCE / "tests" / parts[1]).is_dir():
        return None
    suites = set()
    for test_file in (SOURCE / "tests" / parts[1]).glob("*.cpp"):
        suites.update(re.findall(r"^TEST(?:_F|_P)?\((\w+),", test_file.read_text(), re.MULTILINE))
    # A parameterised test's name is PREFIX/SUITE.NAME/PARAMETER; ctest's
    # patterns are CMake's, without \w.
    return f"^([A-Za-z0-9_]+/)?({'|'.join(sorted(suites))})\\." if suites else None


def write_newer(path, data):
    """Writes the file and gives it a modification time past its last one,
    so that the build sees the change even within one clock tick."""
    before = path.stat().st_mtime_ns
    path.write_bytes(data)
    now = max(time.time_ns(), before + 1_000_000)
    os.utime(path, ns=(now, now))


# ctest's line for a test that ended: "  3/120 Test  #46: Name ....***Failed  0.02 sec".
ENDED = re.compile(r"\s*\d+/\d+ Test\s+#\d+: (\S+) (.*)")


def test_times(output):
    """{test: seconds} of the tests ctest told of the end of."""
    times = {}
    for line in output.splitlines():
        if (match := ENDED.match(line)) and (seconds := re.search(r"([\d.]+) sec\s*$", match.group(2))):
            times[match.group(1)] = float(seconds.group(1))
    return times


def failures(output, failed_log):
    """The tests that failed or timed out, in the order ctest told of their
    end, else those of ctest's list of failures (in the order of their
    numbers); else those it started and never finished (the run was
    killed), marked so."""
    names = []
    for line in output.splitlines():
        if (match := ENDED.match(line)) and "***" in match.group(2) and "***Skipped" not in match.group(2):
            names.append(match.group(1))
    if not names and failed_log.is_file():
        names = [line.split(":", 1)[1] for line in failed_log.read_text().splitlines() if ":" in line]
    if not names:
        started, finished = [], set()
        for line in output.splitlines():
            if match := re.match(r"\s*Start\s+(\d+): (\S+)", line):
                started.append(match.group(2))
            elif match := ENDED.match(line):
                finished.add(match.group(1))
        names = [f"{name} (unfinished)" for name in started if name not in finished]
    return names


def describe(names, output):
    if names:
        return ", ".join(names[:4]) + (f" and {len(names) - 4} more" if len(names) > 4 else "")
    return "suite failed" if output.strip() else "suite failed, with no output"


def describe_first(names, output):
    """The first test that failed, which is what killed the fault (ctest
    stops starting tests after it), and those that failed beside it."""
    if not names or names[0].endswith("(unfinished)"):
        return describe(names, output)
    return f"first failed: {names[0]}" + (f"; then {describe(names[1:], output)}" if names[1:] else "")


def tail_of(output, word):
    lines = [line for line in output.splitlines() if word in line]
    return (lines[0] if lines else output.strip().splitlines()[-1] if output.strip() else "")[:200]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    # The CPUs this process may run on (taskset), not all the machine has.
    cores = len(os.sched_getaffinity(0)) or 1
    # Each worker builds the tree and runs its suite once before its first
    # fault, and most faults are then killed in seconds: a worker for each
    # four CPUs, but two on two cores, where one worker on both took longer
    # (its faults one after the other) than two on one each.
    parser.add_argument("-j", "--jobs", type=int, default=max(min(cores, 2), min(cores // 4, 8)),
                        help="faults tried at once, each by a worker with its share of the CPUs "
                             "(default: a worker for each four CPUs this process may run on, "
                             "at least 2 where there are two, and at most 8)")
    parser.add_argument("--sample", type=int, help="try this many of the non-equivalent faults")
    parser.add_argument("--seed", default="0", help="seed of the sample (any string)")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="try just these faults")
    parser.add_argument("--list", action="store_true", help="list the faults and check they apply")
    parser.add_argument("--timeout", type=int, default=60,
                        help="seconds a suite run may take past --margin times the unchanged "
                             "tree's; also ctest's timeout of each test without one of its own "
                             "(default 60)")
    parser.add_argument("--margin", type=float, default=3,
                        help="how many times the unchanged tree's time a suite run may take "
                             "(default 3)")
    parser.add_argument("--faults", type=Path, default=HERE / "faults.txt")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--cmake-arg", action="append", default=[], help="passed to cmake at configure")
    args = parser.parse_args()
    # Each worker's share is that of --jobs workers, also when fewer faults
    # are tried, so that a fault is built and tried as in a run of many.
    args.build_jobs = max(1, cores // args.jobs)
    args.test_jobs = max(2, cores // args.jobs)

    faults = parse_faults(args.faults)
    stale = []
    for fault in faults:
        path = SOURCE / fault.file
        count = path.read_text().count(fault.find) if path.is_file() else -1
        if count != 1:
            fault.status = "stale"
            fault.detail = "no such file" if count < 0 else f"original text found {count} times"
            stale.append(fault)

    sources = sorted(str(p.relative_to(SOURCE)) for p in (SOURCE / "src").rglob("*") if p.is_file())
    uncovered = [name for name in sources if not any(f.file == name for f in faults)]

    if args.list:
        for fault in faults:
            note = f"stale: {fault.detail}" if fault.status == "stale" else (
                f"equivalent: {fault.equivalent}" if fault.equivalent else "")
            print(f"{fault.name:44} {fault.file:28} {note}")
        print(f"{len(faults)} faults, {len(stale)} stale; files of src/ without a fault: "
              f"{', '.join(uncovered) or 'none'}")
        return 1 if stale else 0

    runnable = [f for f in faults if not f.status and not f.equivalent]
    if args.only:
        unknown = set(args.only) - {f.name for f in faults}
        if unknown:
            sys.exit(f"no such fault: {', '.join(sorted(unknown))}")
        runnable = [f for f in runnable if f.name in args.only]
    elif args.sample is not None and args.sample < len(runnable):
        chosen = set(id(f) for f in random.Random(args.seed).sample(runnable, args.sample))
        runnable = [f for f in runnable if id(f) in chosen]

    print(f"{len(faults)} faults: {len(runnable)} to try, "
          f"{sum(1 for f in faults if f.equivalent)} equivalent, {len(stale)} stale; "
          f"{args.jobs} at once" + (f", sample seed {args.seed!r}" if args.sample is not None else ""),
          flush=True)

    root = Path(tempfile.mkdtemp(prefix="keyfold-mutation-"))
    started = time.monotonic()
    try:
        files = tree_files(SOURCE)
        workers = [Worker(i, root, files, args) for i in range(max(1, min(args.jobs, len(runnable))))]
        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            problems = [p for p in pool.map(Worker.configure_and_check, workers) if p]
        if problems:
            return 2  # each worker has said why
        print(f"unchanged tree built and passed in {time.monotonic() - started:.0f} s; its suite took "
              f"{max(w.suite_seconds[''] for w in workers):.0f} s at the most, a fault's may take "
              f"{max(w.bound('') for w in workers):.0f} s", flush=True)

        queue = list(runnable)
        lock = print_lock

        def drain(worker):
            while True:
                with lock:
                    if not queue:
                        return
                    fault = queue.pop(0)
                worker.try_fault(fault)
                with lock:
                    print(f"{fault.status:11} {fault.name:44} {fault.seconds:5.0f} s  {fault.detail}",
                          flush=True)

        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            list(pool.map(drain, workers))
    finally:
        if args.keep:
            print(f"work folder kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)

    for fault in stale:
        print(f"{'stale':11} {fault.name:44}        {fault.file}: {fault.detail}")
    counts = {s: sum(1 for f in runnable if f.status == s)
              for s in ("killed", "survived", "unbuildable", "no-baseline")}
    print(f"\n{counts['killed']} killed, {counts['survived']} survived, {counts['unbuildable']} unbuildable, "
          + (f"{counts['no-baseline']} without a passing unchanged build, " if counts["no-baseline"] else "") +
          f"{len(stale)} stale, {sum(1 for f in faults if f.equivalent)} equivalent (not run) "
          f"of {len(faults)}; {time.monotonic() - started:.0f} s")
    if uncovered and not args.only and args.sample is None:
        print(f"files of src/ without a fault: {', '.join(uncovered)}")
    failed = counts["survived"] + counts["unbuildable"] + counts["no-baseline"] + len(stale)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
