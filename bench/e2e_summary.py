#!/usr/bin/env python3
"""Summarises an e2e.sh output directory: medians per case and event count, as ratios to the
transport ceiling and to the ideal pipeline on the same sink, and the paced peak-RSS check.

Usage: e2e_summary.py OUT_DIR   (reads OUT_DIR/results.txt and OUT_DIR/machine.txt)
"""
import os
import statistics
import sys
from collections import defaultdict

CASE_ORDER = ["transport", "ideal-null", "tool-null", "json-null", "ideal-pipe", "tool-pipe", "json-pipe"]


def parse(path):
    rows, failed = [], defaultdict(int)
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "FAILED":
                kv = dict(w.split("=", 1) for w in words[1:])
                failed[(kv["case"], int(kv["n"]))] += 1
                continue
            kv = dict(w.split("=", 1) for w in words if "=" in w)
            rows.append(kv)
    return rows, failed


def med(values):
    return statistics.median(values) if values else float("nan")


def main():
    out = sys.argv[1]
    rows, failed = parse(os.path.join(out, "results.txt"))
    by = defaultdict(list)
    for r in rows:
        by[(r["case"], int(r["n"]))].append(r)

    def stat(case, n, key):
        return med([float(r[key]) for r in by.get((case, n), [])])

    machine = open(os.path.join(out, "machine.txt")).read().strip()
    print("```text")
    print(machine)
    print("```")
    print()
    print("| case | events | runs | events/s, median (min-max) | % of transport | % of ideal, same sink |"
          " CPU µs/event | CPU s | peak RSS MiB |")
    print("|---|---:|---:|---|---:|---:|---:|---:|---:|")
    counts = sorted({n for (_, n) in by} | {n for (_, n) in failed})
    for n in counts:
        for case in CASE_ORDER:
            rs = by.get((case, n), [])
            if not rs and not failed.get((case, n)):
                continue
            rates = [float(r["rate"]) for r in rs]
            runs = f"{len(rs)}" + (f" (+{failed[(case, n)]} failed)" if failed.get((case, n)) else "")
            if not rs:
                print(f"| {case} | {n} | {runs} | - | - | - | - | - | - |")
                continue
            rate = med(rates)
            tr = stat("transport", n, "rate")
            vs_tr = f"{100 * rate / tr:.1f}%" if tr == tr else "-"
            vs_ideal = "-"
            if case.startswith("tool-") or case.startswith("json-"):
                ideal = stat("ideal-" + case.split("-", 1)[1], n, "rate")
                if ideal == ideal:
                    vs_ideal = f"**{100 * rate / ideal:.1f}%**"
            print(f"| {case} | {n} | {runs} | {rate:,.0f} ({min(rates):,.0f}-{max(rates):,.0f}) | {vs_tr} |"
                  f" {vs_ideal} | {stat(case, n, 'cpu_us_per_event'):.2f} | {stat(case, n, 'cpu_s'):.2f} |"
                  f" {stat(case, n, 'hwm_kb') / 1024:.1f} |")

    json_rows = [(n, sink) for n in counts for sink in ("null", "pipe")
                 if by.get((f"json-{sink}", n)) and by.get((f"tool-{sink}", n))]
    if json_rows:
        print()
        print("-json against the text form, same sink, medians:")
        print()
        print("| events | sink | text events/s | -json events/s | -json / text | text CPU µs/event | -json CPU µs/event |")
        print("|---:|---|---:|---:|---:|---:|---:|")
        for n, sink in json_rows:
            text, json_rate = stat(f"tool-{sink}", n, "rate"), stat(f"json-{sink}", n, "rate")
            print(f"| {n} | {'/dev/null' if sink == 'null' else 'pipe'} | {text:,.0f} | {json_rate:,.0f} |"
                  f" {100 * json_rate / text:.0f}% | {stat(f'tool-{sink}', n, 'cpu_us_per_event'):.2f} |"
                  f" {stat(f'json-{sink}', n, 'cpu_us_per_event'):.2f} |")

    paced = defaultdict(list)
    for r in rows:
        if r["case"].startswith("paced-"):
            paced[int(r["n"])].append(r)
    if paced:
        print()
        print("Paced flood (zarnsim --flood-rate), zarnmonitor > /dev/null, medians:")
        print()
        print("| events | runs | events/s achieved | CPU µs/event | peak RSS MiB (min-max) |")
        print("|---:|---:|---:|---:|---|")
        for n in sorted(paced):
            rs = paced[n]
            hwm = [int(r["hwm_kb"]) / 1024 for r in rs]
            print(f"| {n} | {len(rs)} | {med([float(r['rate']) for r in rs]):,.0f} |"
                  f" {med([float(r['cpu_us_per_event']) for r in rs]):.2f} |"
                  f" {med(hwm):.1f} ({min(hwm):.1f}-{max(hwm):.1f}) |")

if __name__ == "__main__":
    main()
