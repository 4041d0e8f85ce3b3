#!/bin/sh
# Builds an optimised Corvane and runs it.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh $(cat scripts/packages.txt)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "Built: $(ls build/release/bin 2>/dev/null | tr '\n' ' ')"
