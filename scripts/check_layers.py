#!/usr/bin/env python3
"""Fails when a source file includes a header of a library that is not below its own.

LIBRARIES is the one order of the whole tree, lowest first. Each library names the libraries it stands
on directly; it may include itself and everything below those, and nothing else: an include that goes
up, or sideways to a library it does not stand on, is a fault. A sub-folder belongs to the library of
its folder (core/lang/compiler to core/lang, control/tavw to control). Test files (*_test.cpp and the
test fixtures beside them) are held to the same order; they may in addition include the shared test
support (tests/support/). The interop tests, the benchmarks and the tools stand above everything.

Usage: check_layers.py [ROOT]   (ROOT: the tree to check, by default the one this script lies in)
"""
import pathlib
import re
import sys

LIBRARIES = [
    ("core/record", []),  # the byte images of on-file records
    ("core/os", ["core/record"]),
    ("core/file", ["core/os"]),
    ("core/console", ["core/os"]),
    ("core/net", ["core/os"]),
    ("core/crypto", ["core/os"]),
    ("core/ftn", ["core/os"]),
    ("core/lang", ["core/file", "core/crypto"]),
    ("core/log", ["core/file", "core/lang", "core/console"]),
    ("core/config", ["core/log", "core/crypto", "core/ftn"]),
    # The runtime below every transport: run state, tasks, status, locks, WinServer.
    ("run", ["core/config", "core/console", "core/net"]),
    # The FTN mailer.
    ("mailer/packet", ["core/config"]),
    ("mailer/nodelist", ["core/config"]),
    ("mailer/tavfix", ["mailer/packet"]),
    ("mailer/queue", ["run", "mailer/packet"]),
    ("mailer/freq", ["mailer/queue"]),
    ("mailer/outbound", ["mailer/freq", "mailer/tavfix"]),
    ("mailer/dirlink", ["mailer/outbound"]),
    ("mailer/ftp", ["mailer/dirlink"]),
    ("mailer/binkp", ["mailer/outbound"]),
    # Internet mail, news and the gateway.
    ("mail/dns", ["core/net"]),
    ("mail/mime", ["core/config", "core/net"]),
    # The list server and the SMTP form of every spool text, below each writer of spool pairs.
    ("mail/listserv", ["mail/mime"]),
    ("mail/uucp", ["core/file"]),
    ("mail/users", ["core/config"]),
    ("mail/store", ["mail/users", "mail/uucp", "run"]),  # the local mailboxes and their indexes
    ("mail/smtp", ["mail/mime", "run"]),
    ("mail/pop3", ["mail/smtp", "mail/users"]),
    ("mail/transport", ["mail/pop3", "mail/uucp", "mailer/outbound"]),
    ("mail/gateway", ["mail/smtp", "mailer/queue", "mail/listserv"]),
    # The files-by-e-mail send task: the format and channels, and the gateway's sent marks.
    ("mail/sender", ["mail/transport", "mail/gateway"]),
    ("mail/pickup", ["mail/gateway", "mail/transport", "mail/store"]),
    ("mail/news", ["mail/pickup", "mail/gateway", "mail/uucp"]),
    ("mail/smtpd", ["mail/dns", "mail/mime", "mail/listserv", "mail/users", "mail/store", "run"]),
    ("mail/delivery", ["mail/store", "mail/smtpd", "mail/smtp", "mail/dns", "mail/listserv"]),
    ("mail/pop3d", ["mail/store", "run"]),
    ("mail/servers", ["mail/delivery", "mail/smtpd", "mail/pop3d", "mail/store", "mail/users", "mail/listserv", "run"]),
    # The programs on top, calling the transports directly.
    ("control", ["mailer/binkp", "mailer/ftp", "mailer/nodelist", "mail/transport", "mail/sender", "mail/pop3",
                 "mail/delivery", "mail/pickup", "mail/news", "mail/listserv", "mail/servers", "mail/dns"]),
    ("tavserv", ["run"]),
    # codepage.dat, the file queue, the nodelist, and the FTP server's own path resolution for the FTP user
    # editor; the service installer writes tavserv's unit; dial-up shares tavw's provider and phonebook.
    ("tavcfg", ["core/config", "core/console", "mail/mime", "mailer/queue", "mailer/ftp", "mailer/nodelist",
                "tavserv", "control"]),
    ("dropline", ["control"]),  # the line-dropping rule is tavw's dial-up's own
]

# Test and tool code that stands above every library.
TOP = ("tests/interop", "bench", "tools")
TEST_SUPPORT = "tests/support"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def order_faults():
    """The table itself: every library stands only on libraries listed before it."""
    faults, seen = [], set()
    for name, below in LIBRARIES:
        for lower in below:
            if lower not in seen:
                faults.append(f"check_layers: {name} stands on {lower}, which is not listed before it")
        seen.add(name)
    return faults


def allowed_sets():
    direct = dict(LIBRARIES)
    allowed = {}
    for name, below in LIBRARIES:  # lowest first, so every lower set is complete
        s = {name}
        for lower in below:
            s |= allowed.get(lower, {lower})
        allowed[name] = s
    return direct, allowed


def library_of(path):
    """The library a folder or header path belongs to: the longest listed prefix, else None."""
    best = None
    for name, _ in LIBRARIES:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def is_test_file(path):
    stem = path.stem
    return stem.endswith("_test") or "_test_" in stem or stem.startswith("test_") or "fake" in stem


def check(root):
    faults = order_faults()
    _, allowed = allowed_sets()
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(root)
        if rel.parts[0] == "build" or rel.parts[0].startswith("."):
            continue
        folder = rel.parent.as_posix()
        if folder == TEST_SUPPORT or folder.startswith(TEST_SUPPORT + "/"):
            own, ok = TEST_SUPPORT, {TEST_SUPPORT, "core/os"}
        elif any(folder == t or folder.startswith(t + "/") for t in TOP):
            continue
        else:
            own = library_of(folder)
            if own is None:
                faults.append(f"{rel}: {folder} is not in the layer order")
                continue
            ok = allowed[own]
        test = is_test_file(rel)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if "/" not in target:
                continue  # a header beside the file
            target_folder = target.rsplit("/", 1)[0]
            if test and (target_folder == TEST_SUPPORT or target_folder.startswith(TEST_SUPPORT + "/")):
                continue
            lib = library_of(target_folder)
            if lib in ok:
                continue
            where = f"{lib}, which is not below {own}" if lib else "outside the layer order"
            faults.append(f"{rel}:{number}: {own} includes {target} ({where})")
    return faults


def main():
    root = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root)
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
