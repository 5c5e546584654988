#!/usr/bin/env python3
"""Fails on calls of src/ and sim/ whose result follows the host's locale.

Letter case folds in ASCII (api/common/AsciiCase.hpp), numbers read and write
in the "C" forms (api/common/ClassicNumbers.hpp, std::to_chars/from_chars,
streams imbued with the classic locale). The C library's and std::locale's
case mapping, strtod and its kin, a printf floating conversion, a
boost::format without a locale, a regular expression not made through
classicRegex and a string stream that is not imbued with the classic locale
right where it is made are reported with file and line.
The one place a host-chosen locale applies (the CSV save's own locale) imbues
its stream with that locale on purpose and is not matched by these patterns.

Usage: check_locale_calls.py ROOT [ROOT...]   (folders or single files)
       check_locale_calls.py --marked FIXTURE  (succeeds when exactly the
       lines that end in "// bad" are reported: the checker's own test)
"""
import pathlib
import re
import sys

# The helpers that implement the ASCII and "C" forms themselves, and the
# simulators' own command lines (programs that never set a locale).
ALLOWED = {"api/common/AsciiCase.hpp", "api/common/ClassicNumbers.cpp", "main.cpp", "orchestrator/main.cpp"}

PATTERNS = [
    (re.compile(r"(?<![\w.])(?:std::|::)?(?:tolower|toupper|towlower|towupper)\s*\("),
     "case mapping of the locale (use asciiLower/asciiUpper)"),
    (re.compile(r"\b(?:strcasecmp|strncasecmp)\s*\("), "locale case comparison (use equalsIgnoreAsciiCase)"),
    (re.compile(r"boost::(?:algorithm::)?(?:to_lower|to_upper|iequals|istarts_with|iends_with|icontains|trim|trim_left|trim_right|trim_copy|\w*_copy_if_space)\b(?!_if)"),
     "Boost string algorithm with the global locale"),
    (re.compile(r"\b(?:iequals|istarts_with|iends_with)\s*\("), "Boost string algorithm with the global locale"),
    (re.compile(r"(?<![\w.])(?:std::|::)?(?:strtod|strtof|strtold|atof|stod|stof|stold|sscanf)\s*\("),
     "number reading in the C locale of the moment (use strtodClassic or std::from_chars)"),
    (re.compile(r"\bs?n?printf\s*\([^;]*\"[^\"]*%[-+ #0-9.*]*[eEfFgGaA]"),
     "printf floating conversion (use formatDoubleClassic)"),
]
FORMAT = re.compile(r"boost::format(?:\s+\w+)?\s*\(")
REGEX = re.compile(r"\b(?:boost|std)::w?regex(?:\s+\w+)?\s*[({]")
STREAM = re.compile(r"^\s*std::(?:o|i)?stringstream\s+(\w+)\b[^;]*;")


def statement_args(text, start):
    """The text from start up to its matching close parenthesis."""
    depth = 1
    i = start
    while i < len(text) and depth:
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
        i += 1
    return text[start:i]


def check(path, relative):
    problems = []
    text = path.read_text(errors="replace")
    lines = text.split("\n")
    for number, line in enumerate(lines, 1):
        code = line.split("//", 1)[0] if not line.lstrip().startswith("//") else ""
        if not code.strip():
            continue
        for pattern, why in PATTERNS:
            if pattern.search(code):
                problems.append(f"{relative}:{number}: {why}: {line.strip()}")
        # Locals only: a member stream is imbued where it is made (its
        # constructor), which a line pattern cannot see.
        stream = STREAM.match(code) if path.suffix == ".cpp" else None
        if stream:
            following = "\n".join(lines[number:number + 2])
            if f"{stream.group(1)}.imbue(" not in following:
                problems.append(f"{relative}:{number}: string stream without imbue(std::locale::classic()): "
                                f"{line.strip()}")
    for match in REGEX.finditer(text):
        if text.rfind("//", text.rfind("\n", 0, match.start()) + 1, match.start()) != -1:
            continue
        args = statement_args(text, match.end()).strip()
        # An empty or copied regex, or a function's declaration.
        if args in (")", "}") or args.startswith(("classicRegex", "const ", "std::string ")):
            continue
        number = text.count("\n", 0, match.start()) + 1
        problems.append(f"{relative}:{number}: regular expression in the global locale (use classicRegex)")
    for match in FORMAT.finditer(text):
        if "locale::classic()" not in statement_args(text, match.end()):
            number = text.count("\n", 0, match.start()) + 1
            problems.append(f"{relative}:{number}: boost::format without std::locale::classic()")
    return problems


def reported_lines(problems):
    return sorted({(p.split(":")[0], int(p.split(":")[1])) for p in problems})


def main(roots):
    if roots and roots[0] == "--marked":
        root = pathlib.Path(roots[1])
        problems = []
        marked = []
        for path in sorted(root.rglob("*.cpp")):
            relative = path.relative_to(root).as_posix()
            problems += check(path, relative)
            for number, line in enumerate(path.read_text().split("\n"), 1):
                if line.rstrip().endswith("// bad"):
                    marked.append((relative, number))
        for problem in problems:
            print(problem)
        if not marked or reported_lines(problems) != sorted(marked):
            print(f"reported {reported_lines(problems)}, marked {sorted(marked)}", file=sys.stderr)
            return 1
        print(f"the {len(marked)} marked lines and only those are reported")
        return 0
    problems = []
    files = 0
    for root in map(pathlib.Path, roots):
        paths = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp"))
        for path in paths:
            relative = path.relative_to(root).as_posix() if root.is_dir() else path.name
            files += 1
            if relative in ALLOWED:
                continue
            problems += check(path, relative)
    if files == 0:
        print("no source file found", file=sys.stderr)
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} locale-dependent conversions", file=sys.stderr)
        return 1
    print(f"{files} files, no locale-dependent conversion")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
