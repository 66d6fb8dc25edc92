#!/usr/bin/env python3
"""Ratios from one run of bench_thresh (Google Benchmark JSON).

Every time is divided by the read-only pass of the same run and temperature,
so the figures compare like with like on a shared, noisy machine.

    bench/report.py results.json            Markdown tables on stdout
"""
import json
import sys
from collections import defaultdict


def load(path):
    with open(path) as f:
        doc = json.load(f)
    times = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        what, row, temp, frac = b["run_name"].split("/")[:4]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        times[(what, row, temp, frac)] = b["real_time"] * scale
    return doc.get("context", {}), times


def fractions(times):
    return sorted({k[3] for k in times if k[3] != "-"}, key=float)


def rows(times):
    order = ["avx512", "avx2", "avx", "scalar"]
    return [r for r in order if ("thresh", r, "hot", "0") in times]


def table(times, temp):
    limit = times[("read_pass", "-", temp, "-")]
    cols = [(f"thresh {r}", ("thresh", r)) for r in rows(times)]
    cols += [(f"thresh2 {r}", ("thresh2", r)) for r in rows(times)]
    cols += [(f"thresh2 {rows(times)[0]}, heap kept", ("thresh2_kept_heap", rows(times)[0]))]
    cols += [("plain -O2", ("plain_two_pass", "-"))]
    if ("volk_two_pass", "-", temp, "0") in times:
        cols += [("VOLK loop", ("volk_two_pass", "-"))]
    if ("volk_staged", "-", temp, "0") in times:
        cols += [("VOLK staged", ("volk_staged", "-"))]
    cols += [("copy_if 1 thread", ("copy_if_1thread", "-"))]
    if temp == "hot":
        cols += [("memcpy of output", ("copy_output", "-")), ("read + 2 copies", ("read_copy2", "-"))]
    out = [f"### {temp}: time / read-only pass ({limit * 1e6:.0f} us per 8 MiB block)", ""]
    out.append("| kept % | " + " | ".join(c[0] for c in cols) + " |")
    out.append("|---:|" + "---:|" * len(cols))
    for fr in fractions(times):
        cells = []
        for _, (what, row) in cols:
            t = times.get((what, row, temp, fr))
            cells.append("" if t is None else f"{t / limit:.2f}")
        out.append(f"| {fr} | " + " | ".join(cells) + " |")
    return "\n".join(out)


def targets(times):
    """The project's speed targets, checked against this run (hot, best row)."""
    best = rows(times)[0]
    out = [f"### Targets (best row: {best})", ""]

    def ratio(what, temp, fr):
        return times[(what, best, temp, fr)] / times[("read_pass", "-", temp, "-")]

    # thresh2 as it runs by default, and in a host that keeps freed heap mapped
    staged = ["thresh2"] + (["thresh2_kept_heap"] if ("thresh2_kept_heap", best, "hot", "0") in times else [])

    def check(label, value, bound):
        out.append(f"- {label}: {value:.2f} (target <= {bound:.2f}) {'ok' if value <= bound else 'MISSED'}")

    def check_at_least(label, value, bound):
        out.append(f"- {label}: {value:.2f}x (target >= {bound:.1f}x) {'ok' if value >= bound else 'MISSED'}")

    for temp, slack in (("hot", 1.0), ("cold", 1.5)):
        if ("read_pass", "-", temp, "-") not in times:
            continue
        for fr in ("0", "0.01", "0.1"):
            check(f"{temp} thresh at {fr}%", ratio("thresh", temp, fr), 2.3 * slack)
            for what in staged:
                check(f"{temp} {what} at {fr}%", ratio(what, temp, fr), 1.3 * slack)
        check(f"{temp} thresh at 1%", ratio("thresh", temp, "1"), 2.6 * slack)
        for what in staged:
            check(f"{temp} {what} at 1%", ratio(what, temp, "1"), 1.6 * slack)
        for fr in fractions(times):
            if 1 < float(fr) <= 50:
                for what in ["thresh"] + staged:
                    check(f"{temp} {what} at {fr}% (no cliff)", ratio(what, temp, fr), 4.0 * slack)
    for fr in fractions(times):
        if 10 <= float(fr) <= 50:
            for what in ["thresh"] + staged:
                check(f"hot {what} at {fr}% (dense band)", ratio(what, "hot", fr), 3.0)
    limit = times[("read_pass", "-", "hot", "-")]
    copy = times[("copy_output", "-", "hot", "100")]
    for what in ["thresh"] + staged:
        check(f"hot {what} at 100% / (2 reads + memcpy of output)", times[(what, best, "hot", "100")] / (2 * limit + copy), 1.3)
    for fr in ("50", "100"):
        # Measured as one pass where the run has it, else summed from its parts.
        floor = times.get(("read_copy2", "-", "hot", fr))
        if floor is None and fr == "100":
            floor = limit + 2 * copy
        if floor is None:
            continue
        for what in staged:
            check(f"hot {what} at {fr}% / (1 read + 2 copies of output)", times[(what, best, "hot", fr)] / floor, 1.3)
    if ("volk_two_pass", "-", "hot", "0") in times:
        for fr in fractions(times):
            # The faster of the VOLK peers is the one to beat.
            volk = min(times.get((v, "-", "hot", fr), float("inf")) for v in ("volk_two_pass", "volk_staged"))
            for what in ["thresh"] + staged:
                check_at_least(f"hot VOLK loop / {what} at {fr}%", volk / times[(what, best, "hot", fr)], 1.3)
            for what in staged:
                faster = min(times[("thresh", best, "hot", fr)], times[(what, best, "hot", fr)])
                check_at_least(f"hot VOLK loop / faster of thresh and {what} at {fr}%", volk / faster, 2.0)
    for fr in ("0", "0.01", "0.1", "1", "50"):
        plain = times.get(("plain_two_pass", "-", "hot", fr))
        if plain is None:
            continue
        ups = ", ".join(f"{w} {plain / times[(w, best, 'hot', fr)]:.1f}x" for w in ["thresh"] + staged)
        out.append(f"- hot speed-up over plain -O2 at {fr}%: {ups} (target >= 8x)")
    return "\n".join(out)


def main():
    context, times = load(sys.argv[1])
    print(f"CPU: {context.get('cpu_model', context.get('host_name', '?'))}, "
          f"{context.get('num_cpus', '?')} CPUs, {context.get('date', '')}"
          + (f", VOLK machine {context['volk_machine']}" if "volk_machine" in context else "") + "\n")
    for temp in ("hot", "cold"):
        if ("read_pass", "-", temp, "-") in times:
            print(table(times, temp) + "\n")
    print(targets(times))


if __name__ == "__main__":
    main()
