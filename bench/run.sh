#!/usr/bin/env bash
# Builds keyfold and its baseline, makes a corpus, and prints the benchmark
# table, the one-liners users write instead included where installed, then
# keyfold against cat in every combination of input and output
# (bench/matrix.py), the corpus cut to sizes from 4 KB to 100 MB against cat
# and mawk (bench/sizes.py), and from the disk file to /dev/null on two CPUs: the
# first two of those it may run on, so that `taskset -c 4-7 bench/run.sh`
# keeps to 4 to 7 throughout.
#   bench/run.sh [CORPUS_BYTES] [ROUNDS]
# Needs Google Benchmark (Debian: libbenchmark-dev), python3 and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1000000000}
rounds=${2:-11}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKEYFOLD_BENCH=ON -DKEYFOLD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
mkdir -p bench/corpus
corpus=bench/corpus/kv-$size.txt
[ -s "$corpus" ] || build-bench/bench/make_corpus "$size" >"$corpus"
python3 bench/harness.py --build build-bench --corpus "$corpus" --rounds "$rounds"
python3 bench/matrix.py --build build-bench --corpus "$corpus" --rounds "$rounds"
python3 bench/sizes.py --build build-bench --corpus "$corpus"
two_cores=$(python3 -c 'import os; print(",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))[:2]))')
echo
exec python3 bench/matrix.py --build build-bench --corpus "$corpus" --rounds "$rounds" \
  --cores "$two_cores" --inputs disk --outputs null
