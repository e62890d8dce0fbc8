#!/usr/bin/env python3
"""Checks zarnmonitor's JSON lines against the events a test expects, with Python's json module.

Usage: json_lines_check.py ACTUAL EXPECTED

ACTUAL holds the tool's standard output; EXPECTED one JSON object per line, the event the test
knows was sent, without the "time" member. Every line of ACTUAL must be one JSON object with a
"time" member of the form YYYY-MM-DDThh:mm:ss.mmmZ; without it, it must equal the expected object
of the same line, strictly: a boolean is no number, an integer no floating value (so a 64-bit
value rounded through a double shows), and values typed "float" compare as the 32-bit floats
they are. Exits 0 when every line matches; prints each difference and exits 1 otherwise.
"""
import json
import re
import struct
import sys

TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z")


def as_float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def differences(actual, expected, path, single=False):
    """The differences between two decoded values, as readable lines."""
    if type(actual) is not type(expected):
        return [f"{path}: {actual!r} ({type(actual).__name__}), want {expected!r} ({type(expected).__name__})"]
    if isinstance(expected, dict):
        out = []
        for key in sorted(set(actual) | set(expected)):
            if key not in actual:
                out.append(f"{path}.{key}: missing")
            elif key not in expected:
                out.append(f"{path}.{key}: not expected ({actual[key]!r})")
            else:
                is_single = expected.get("type") in ("float", "float_array") and key == "value"
                out += differences(actual[key], expected[key], f"{path}.{key}", is_single)
        return out
    if isinstance(expected, list):
        if len(actual) != len(expected):
            return [f"{path}: {len(actual)} elements, want {len(expected)}"]
        out = []
        for i, (a, e) in enumerate(zip(actual, expected)):
            out += differences(a, e, f"{path}[{i}]", single)
        return out
    if isinstance(expected, float) and single:
        same = as_float32(actual) == as_float32(expected)
    else:
        same = actual == expected
    return [] if same else [f"{path}: {actual!r}, want {expected!r}"]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        actual = f.read().split("\n")
    with open(sys.argv[2], encoding="utf-8") as f:
        expected = [line for line in f.read().split("\n") if line]
    if actual and actual[-1] == "":
        actual.pop()
    else:
        print("the output does not end with a line end")
        return 1
    problems = []
    if len(actual) != len(expected):
        problems.append(f"{len(actual)} lines, want {len(expected)}")
    for n, (line, want) in enumerate(zip(actual, expected), 1):
        try:
            event = json.loads(line)
        except ValueError as e:
            problems.append(f"line {n} is no JSON ({e}): {line!r}")
            continue
        if not isinstance(event, dict):
            problems.append(f"line {n} is no object: {line!r}")
            continue
        time = event.pop("time", None)
        if not isinstance(time, str) or not TIME.fullmatch(time):
            problems.append(f"line {n}: time {time!r}")
        problems += [f"line {n}: {d}" for d in differences(event, json.loads(want), "")]
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
