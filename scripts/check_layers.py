#!/usr/bin/env python3
"""Fails when a file of core/ includes a header of a layer above its own (or outside core/).

The order: record (the byte images of on-file records) <- os <- {file, console, net, crypto, ftn};
{file, crypto} <- lang; {file, lang, console} <- log; {log, crypto, ftn} <- config. A layer may include itself and everything below it. Test files may also
include the shared test support (tests/support/).
"""
import pathlib
import re
import sys

BELOW = {
    "record": set(),
    "os": {"record"},
    "file": {"os"},
    "console": {"os"},
    "net": {"os"},
    "crypto": {"os"},
    "ftn": {"os"},
    "lang": {"file", "crypto"},
    "log": {"file", "lang", "console"},
    "config": {"log", "crypto", "ftn"},
}


def allowed(layer):
    seen, todo = set(), [layer]
    while todo:
        for lower in BELOW[todo.pop()]:
            if lower not in seen:
                seen.add(lower)
                todo.append(lower)
    return seen | {layer}


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    faults = []
    for path in sorted((root / "core").rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        rel = path.relative_to(root)
        layer = rel.parts[1]
        if layer not in BELOW:
            faults.append(f"{rel}: core/{layer} is not in the layer order")
            continue
        is_test = path.name.endswith("_test.cpp") or "test_util" in path.name
        ok = allowed(layer)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            parts = target.split("/")
            if len(parts) == 1:
                continue  # a header beside the file
            if parts[0] == "core" and len(parts) > 2 and parts[1] in ok:
                continue
            if is_test and target.startswith("tests/support/"):
                continue
            faults.append(f"{rel}:{number}: core/{layer} includes {target}")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
