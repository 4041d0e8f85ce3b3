#!/usr/bin/env python3
"""The layer check on a copy of the tree: clean as it stands, and failing, with the file and the include
named, on an include planted against the order in every library, sideways, in a test, and from a
folder the order does not know.

Usage: check_layers_test.py SOURCE_DIR
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(sys.argv[1]).resolve()
SCRIPT = SOURCE / "scripts" / "check_layers.py"
sys.path.insert(0, str(SCRIPT.parent))
import check_layers  # noqa: E402

failures = []


def copy_sources(to):
    for path in SOURCE.rglob("*"):
        rel = path.relative_to(SOURCE)
        if rel.parts[0] == "build" or rel.parts[0].startswith("."):
            continue
        if path.is_file() and path.suffix in (".cpp", ".h"):
            (to / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, to / rel)


def run(root):
    p = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
    return p.returncode, p.stderr


def first_source(root, folder, test=False):
    for path in sorted((root / folder).glob("*")):
        if path.suffix in (".cpp", ".h") and check_layers.is_test_file(path) == test:
            return path.relative_to(root).as_posix()
    return None


def plant(root, rel, include):
    path = root / rel
    original = path.read_text()
    path.write_text(original + f'#include "{include}"\n')
    return original


def expect(name, root, rel, include, fails):
    rc, err = run(root)
    if fails and (rc == 0 or rel not in err or include not in err):
        failures.append(f"{name}: the check let {rel} including {include} pass (rc {rc}): {err}")
    if not fails and rc != 0:
        failures.append(f"{name}: the check refused {rel} including {include}: {err}")


with tempfile.TemporaryDirectory(prefix="corvane-layers-") as tmp:
    root = pathlib.Path(tmp)
    copy_sources(root)
    rc, err = run(root)
    if rc != 0:
        failures.append(f"the tree as it stands: {err}")

    direct, allowed = check_layers.allowed_sets()
    # Every library: one of its files including the header of a library that is not below it.
    tops = ["dropline/settings.h", "tavcfg/tavcfg.h"]
    for name, _ in check_layers.LIBRARIES:
        rel = first_source(root, name)
        if not rel:
            continue  # a library that is planned but not written yet
        above = next(t for t in tops if check_layers.library_of(t.rsplit("/", 1)[0]) not in allowed[name])
        original = plant(root, rel, above)
        expect(f"upward from {name}", root, rel, above, True)
        (root / rel).write_text(original)

    cases = [
        # (what, file, include, fails)
        ("the queue on the program", "mailer/queue/queue.h", "control/mainprog.h", True),
        ("sideways between transports", "mailer/binkp/binkp.h", "mailer/ftp/ftp.h", True),
        ("the runtime on a transport", "run/tasks.h", "mailer/queue/queue.h", True),
        ("a test going up", "mailer/queue/queue_test.cpp", "control/cycle.h", True),
        ("a test's fixture going up", "mailer/queue/queue_test_util.h", "mail/gateway/gate.h", True),
        ("a production file on the test support", "mailer/queue/queue.h", "tests/support/support.h", True),
        ("a test on the test support", "mailer/queue/queue_test.cpp", "tests/support/support.h", False),
        ("a test on a lower library's fixture", "control/cycle_test.cpp", "mailer/queue/queue_test_util.h", False),
        ("downward", "control/cycle.cpp", "mailer/queue/queue.h", False),
    ]
    for what, rel, include, fails in cases:
        original = plant(root, rel, include)
        expect(what, root, rel, include, fails)
        (root / rel).write_text(original)

    # A folder that the order does not know.
    stray = root / "mail" / "stray" / "stray.cpp"
    stray.parent.mkdir(parents=True)
    stray.write_text('#include "core/os/os.h"\n')
    rc, err = run(root)
    if rc == 0 or "mail/stray/stray.cpp" not in err:
        failures.append(f"a folder outside the order passed (rc {rc}): {err}")

for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
