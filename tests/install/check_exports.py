#!/usr/bin/env python3
"""Compares the symbols a shared library exports with the public headers' declarations.

usage: check_exports.py LIBRARY INCLUDE_DIR

Every function declared in INCLUDE_DIR/zarn/*.h must be exported as a function, and nothing else
may be exported: no internal function, no C++ symbol, no data. Prints each difference and exits
with status 1 when there is one.
"""
import pathlib
import re
import subprocess
import sys


def declarations(header_text):
    """(functions, other names) declared at file scope of one C header."""
    text = re.sub(r"/\*.*?\*/", " ", header_text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"\\\n", " ", text)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    text = re.sub(r'extern\s*"C"\s*\{', " ", text)
    text = "\n".join(line for line in text.splitlines() if line.strip() != "}")
    # enum, struct and union bodies (never nested in these headers)
    previous = None
    while previous != text:
        previous = text
        text = re.sub(r"\{[^{}]*\}", " ", text)
    functions, others = [], []
    for statement in text.split(";"):
        statement = " ".join(statement.split())
        if not statement or statement.startswith("typedef "):
            continue
        match = re.match(r"^(.*?)\b([A-Za-z_]\w*)\s*\((.*)\)$", statement)
        if match and "(" not in match.group(1):
            functions.append((match.group(2), "ZARN_API" in match.group(1).split()))
        else:
            others.append(statement)
    return functions, others


def exported_symbols(library):
    """{name: nm type letter} of the dynamic symbols the library defines."""
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1].split("@")[0]
        if kind == "A":  # a version node's own name, not code or data
            continue
        symbols[name] = kind
    return symbols


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    library, include_dir = sys.argv[1], pathlib.Path(sys.argv[2])
    problems = []
    declared = set()
    headers = sorted((include_dir / "zarn").glob("*.h"))
    if not headers:
        problems.append(f"no headers under {include_dir / 'zarn'}")
    for header in headers:
        functions, others = declarations(header.read_text())
        for name, marked in functions:
            declared.add(name)
            if not marked:
                problems.append(f"{header.name}: {name} is declared without ZARN_API")
        for statement in others:
            problems.append(f"{header.name}: unexpected declaration: {statement}")

    exported = exported_symbols(library)
    for name in sorted(declared - exported.keys()):
        problems.append(f"declared but not exported: {name}")
    for name in sorted(exported.keys() - declared):
        problems.append(f"exported but not declared in a public header: {name} ({exported[name]})")
    for name in sorted(declared & exported.keys()):
        if exported[name] not in ("T", "i"):
            problems.append(f"exported as type {exported[name]}, not as a function: {name}")

    for problem in problems:
        print(problem)
    print(f"{len(declared)} public functions declared, {len(exported)} symbols exported, "
          f"{len(problems)} differences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
