#!/bin/sh
# Builds and runs the benchmarks; each prints its figures as ratios against a baseline of the same run.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh $(cat scripts/packages.txt)
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bin/*_bench; do [ -x "$b" ] && "$b" --benchmark_color=false; done
b=build/bench/bin
bash bench/idle_bench.sh $b/tavw $b/tavmkhome $b/bench_ftpd_home $b/bench_idle_home $b/tav.dat
