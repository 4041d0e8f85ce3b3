#!/bin/sh
# Builds everything with the sanitizers and runs every test.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh $(cat scripts/packages.txt)
# Every library includes only what lies below it.
python3 scripts/check_layers.py
jobs=$(nproc)
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON >/dev/null
cmake --build build/test -j "$jobs"
cd build/test
ASAN_OPTIONS=detect_leaks=0 ctest -j "$jobs" --output-on-failure --timeout 600
