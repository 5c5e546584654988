#!/usr/bin/env python3
"""Builds and runs every example program of the user's reference against the
simulated data server, so that an example that no longer compiles or no
longer runs fails the suite.

An example is a fenced block of a page below the docs folder: a "```c" block
that defines main, or a "```python" block that calls vqAPIInit. A C example
is compiled as strict C99 against the public headers and linked with the
library; a Python example gets the library's file as its first argument.
Each runs (with TMPDIR a temporary folder) with the host, port and device
of a simulated server (started by
examples/run-against-sim with the device model) as its next arguments and
must exit with 0.

Usage: run_doc_examples.py --docs DIR --include DIR --lib FILE
                           --sim FILE --runner FILE [--cc CC]
                           [--cflags FLAGS] [--preload LIBS]
"""

import argparse
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```(c|python)\n(.*?)^```", re.S | re.M)


def examples(docs):
    """(page, index, language, text) of every example below docs."""
    found = []
    for page in sorted(pathlib.Path(docs).rglob("*.md")):
        for index, match in enumerate(BLOCK.finditer(page.read_text(encoding="utf-8"))):
            language, text = match.group(1), match.group(2)
            if language == "c" and re.search(r"\bint main\(", text):
                found.append((page, index, language, text))
            elif language == "python" and "vqAPIInit" in text:
                found.append((page, index, language, text))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--docs", "--include", "--lib", "--sim", "--runner"):
        parser.add_argument(option, required=True)
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--cflags", default="")
    parser.add_argument("--preload", default="")
    args = parser.parse_args()

    found = examples(args.docs)
    if not found:
        print("no examples found below", args.docs)
        return 1
    lib_dir = os.path.dirname(os.path.abspath(args.lib))
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for page, index, language, text in found:
            name = f"{page.stem}_{index}"
            label = f"{page} (block {index}, {language})"
            source = os.path.join(work, name + (".c" if language == "c" else ".py"))
            with open(source, "w", encoding="utf-8") as out:
                out.write(text)
            if language == "c":
                program = os.path.join(work, name)
                command = [args.cc, "-std=c99", "-D_POSIX_C_SOURCE=200809L", "-Wall", "-Wextra", "-pedantic",
                           "-Werror", *shlex.split(args.cflags), "-I", args.include, source, "-o", program,
                           "-L", lib_dir, "-lvqLV64", "-Wl,-rpath," + lib_dir, "-lm"]
                built = subprocess.run(command, capture_output=True, text=True)
                if built.returncode != 0:
                    failures.append(f"{label} does not compile:\n{built.stdout}{built.stderr}")
                    continue
                client = program
            else:
                client = os.path.join(work, name + ".sh")
                with open(client, "w", encoding="utf-8") as out:
                    out.write("#!/bin/sh\n")
                    if args.preload:
                        out.write(f"export LD_PRELOAD={shlex.quote(args.preload)}\n")
                        out.write("export ASAN_OPTIONS=detect_leaks=0\n")
                    out.write(f'exec {shlex.quote(sys.executable)} {shlex.quote(source)} '
                              f'{shlex.quote(os.path.abspath(args.lib))} "$1" "$2" "$3"\n')
                os.chmod(client, 0o755)
            # Examples that write files write them below TMPDIR.
            env = dict(os.environ, VQ_SIM_SERVER_ARGS="--device-model", VQ_DEMO_DEVICES="dev1234", TMPDIR=work)
            ran = subprocess.run([args.runner, args.sim, client, "30"], capture_output=True, text=True, env=env,
                                 timeout=300)
            if ran.returncode != 0:
                failures.append(f"{label} exited with {ran.returncode}:\n{ran.stdout}{ran.stderr}")
            else:
                print(f"{label}: ran")
    for failure in failures:
        print(failure)
    print(f"{len(found) - len(failures)} of {len(found)} examples built and ran")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
