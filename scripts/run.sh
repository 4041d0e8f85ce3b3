#!/bin/sh
# Builds an optimised Corvane, makes the default home under build/release/home when it is missing,
# and starts tavw there in event mode. Ctrl+C ends it cleanly.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh $(cat scripts/packages.txt)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
home=build/release/home
if [ ! -e "$home/general.tav" ]; then
    mkdir -p "$home"
    build/release/bin/tavmkhome "$home"
fi
[ -e "$home/tav.dat" ] || cp build/release/bin/tav.dat "$home/tav.dat"
[ -e "$home/tavfix.txt" ] || cp build/release/bin/tavfix.txt "$home/tavfix.txt"
[ -e "$home/codepage.dat" ] || cp build/release/bin/codepage.dat "$home/codepage.dat"
ln -sf "$(pwd)/build/release/bin/tavw" "$home/tavw"
cd "$home"
exec ./tavw -da
