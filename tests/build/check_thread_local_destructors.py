#!/usr/bin/env python3
"""Fails when an object of the library's own code registers a thread-local
destructor: a thread_local (or static thread_local) object whose type has a
non-trivial destructor makes the compiler call __cxa_thread_atexit at the
object's first use on each thread, and the C library that registers it
takes memory for that and ends the process when there is none. Reads the
undefined symbols of every static library of src/ (nm), so that a type
whose destructor is trivial passes and every other one is found, wherever
the declaration hides (templates, macros).

Usage: check_thread_local_destructors.py NM LIBRARY...
"""
import os
import subprocess
import sys

REGISTRATIONS = ("__cxa_thread_atexit", "__cxa_thread_atexit_impl")


def main():
    nm, libraries = sys.argv[1], sys.argv[2:]
    if not libraries:
        sys.exit("check_thread_local_destructors: no libraries given")
    found = []
    for library in libraries:
        out = subprocess.run([nm, "-A", "--undefined-only", library], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            fields = line.split()
            if fields and fields[-1] in REGISTRATIONS:
                found.append(fields[0].rstrip(":"))
    if found:
        print("Thread-local objects with a destructor (no thread_local may have one; make it trivially\n"
              "destructible, or keep the state elsewhere) in:")
        for where in sorted(set(found)):
            print("  " + where.replace(os.getcwd() + os.sep, ""))
        return 1
    print(f"{len(libraries)} libraries register no thread-local destructor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
