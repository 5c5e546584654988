#!/usr/bin/env python3
"""Checks what a C header's comments say: every --require phrase occurs and no
--forbid phrase does. Comment markers, the leading "*" of continued comment
lines and line breaks are folded into single spaces, so that a phrase may
wrap over comment lines."""

import argparse
import re
import sys


def comment_text(source: str) -> str:
    comments = re.findall(r"/\*(.*?)\*/", source, re.S)
    text = re.sub(r"\n[ \t]*\*", " ", "\n".join(comments))
    return " ".join(text.split())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("header")
    parser.add_argument("--require", action="append", default=[])
    parser.add_argument("--forbid", action="append", default=[])
    args = parser.parse_args()
    with open(args.header, encoding="utf-8") as f:
        text = comment_text(f.read())
    problems = [f"missing: {p}" for p in args.require if p not in text]
    problems += [f"still present: {p}" for p in args.forbid if p in text]
    for problem in problems:
        print(f"{args.header}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
