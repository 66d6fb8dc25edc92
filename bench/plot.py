#!/usr/bin/env python3
"""Plot of one bench_thresh run: time per block against kept fraction, per row,
with the read-only limit and the peers. Needs matplotlib (Debian's python3-matplotlib).

    bench/plot.py results.json out.png ["CPU name"]
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from report import fractions, load, rows  # noqa: E402


def main():
    context, times = load(sys.argv[1])
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=True)
    fr = fractions(times)
    x = [max(float(f), 0.00003) for f in fr]  # 0% drawn at the left edge of the log axis
    for ax, temp in zip(axes, ("hot", "cold")):
        limit = times[("read_pass", "-", temp, "-")] * 1e3
        ax.axhline(limit, color="black", lw=2, label="read-only pass (limit)")
        for row in rows(times):
            for what, style in (("thresh", "-"), ("thresh2", "--")):
                ys = [times[(what, row, temp, f)] * 1e3 for f in fr]
                ax.plot(x, ys, style, marker="o", ms=3, label=f"{what} {row}")
        best = rows(times)[0]
        if ("thresh2_kept_heap", best, temp, fr[0]) in times:
            ax.plot(x, [times[("thresh2_kept_heap", best, temp, f)] * 1e3 for f in fr], "-.", marker="s", ms=3,
                    color="black", label=f"thresh2 {best}, heap kept by the host")
        if temp == "hot" and ("read_copy2", "-", temp, fr[0]) in times:
            ax.plot(x, [times[("read_copy2", "-", temp, f)] * 1e3 for f in fr], "-", color="gray", lw=2,
                    label="read + 2 copies of the output (thresh2's floor)")
        for what, label in (("plain_two_pass", "plain -O2 peer"), ("volk_two_pass", "VOLK magnitude + compaction loop"),
                            ("volk_staged", "VOLK magnitude + compaction, staged"),
                            ("copy_if_1thread", "std::copy_if, 1 thread")):
            if (what, "-", temp, fr[0]) not in times:
                continue
            ax.plot(x, [times[(what, "-", temp, f)] * 1e3 for f in fr], ":", marker="x", label=label)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("kept samples, % (0% drawn at the left edge)")
        ax.set_title(f"{temp} block")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ms per 1,048,576-sample block")
    axes[1].legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1))
    cpu = sys.argv[3] if len(sys.argv) > 3 else context.get("host_name", "")
    fig.suptitle(f"thresh on {cpu}, {context.get('num_cpus', '?')} CPUs: time per block (lower is better)")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
