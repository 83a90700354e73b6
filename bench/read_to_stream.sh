#!/bin/sh
# Builds the benchmark in a release build of its own and runs it.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build-h2-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
cmake --build build-h2-bench --target bench_read_to_stream -j2
build-h2-bench/bench/bench_read_to_stream
