#!/usr/bin/env python3
"""Runs one command and prints "wall user system maxrss-KiB" for it, as the comparison scripts need it.

Usage: measure.py [--stdin FILE] [--stderr FILE] COMMAND [ARGUMENT...]

Wall time comes from a monotonic clock around fork and wait4, the rest from the child's rusage (its children
included, in microseconds rather than /usr/bin/time's hundredths). Standard output is discarded; standard
input and standard error are the files given, else inherited. When the command fails, says so (with what it
wrote to --stderr) and exits 1.
"""
import os
import sys
import time

arguments = sys.argv[1:]
redirect = {}
while arguments and arguments[0] in ("--stdin", "--stderr"):
    redirect[arguments[0]] = arguments[1]
    arguments = arguments[2:]
if not arguments:
    sys.exit(__doc__)

start = time.perf_counter()
pid = os.fork()
if pid == 0:
    try:
        if "--stdin" in redirect:
            os.dup2(os.open(redirect["--stdin"], os.O_RDONLY), 0)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        if "--stderr" in redirect:
            os.dup2(os.open(redirect["--stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
        os.execvp(arguments[0], arguments)
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
wall = time.perf_counter() - start
code = os.waitstatus_to_exitcode(status)
if code != 0:
    said = open(redirect["--stderr"]).read() if "--stderr" in redirect else ""
    sys.stderr.write(f"measure: {' '.join(arguments)} exited with {code}\n{said}")
    sys.exit(1)
print(f"{wall:.6f} {usage.ru_utime:.6f} {usage.ru_stime:.6f} {usage.ru_maxrss}")
