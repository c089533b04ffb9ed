#!/usr/bin/env bash
# Builds keyfold and its baseline, makes a corpus, and prints the benchmark
# table, the one-liners users write instead included where installed, then
# keyfold against cat in every combination of input and output
# (bench/matrix.py), and from the disk file to /dev/null on two CPUs.
#   bench/run.sh [CORPUS_BYTES] [ROUNDS]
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
echo
exec python3 bench/matrix.py --build build-bench --corpus "$corpus" --rounds "$rounds" \
  --cores 0,1 --inputs disk --outputs null
