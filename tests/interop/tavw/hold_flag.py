#!/usr/bin/env python3
# Stands in for another program that owns a flag: makes it exclusively, holds a lock on it (the kind
# tavw takes, which conflicts with open-file-description locks), says it is ready, keeps it for the
# given seconds, then removes it.
# Usage: hold_flag.py FLAG SECONDS READY_FILE
import fcntl
import os
import sys
import time

flag, seconds, ready = sys.argv[1], float(sys.argv[2]), sys.argv[3]
# Locked before it gets its name: a watcher woken by the new name never finds it unlocked.
temp = flag + ".new"
fd = os.open(temp, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
os.link(temp, flag)  # fails when the flag exists, as an exclusive create would
os.unlink(temp)
open(ready, "w").close()
time.sleep(seconds)
os.unlink(flag)
os.close(fd)
