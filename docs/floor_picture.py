"""Draws docs/floor.png: the noise floor, the threshold and the false alarms of
thresh.Detector(pfa=...) on noise whose power steps by +10 dB midway, with bursts 15 dB above it.

Usage: PYTHONPATH=build/dev/python /usr/bin/python3 docs/floor_picture.py docs/floor.png
"""
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import thresh  # noqa: E402

N, STEP, WINDOW, PFA = 1 << 20, 1 << 19, 1 << 16, 1e-3
COLUMNS = 1024


def recording(seed=2027):
    """Noise of power 1e-3, then 1e-2 from sample STEP on, and eight bursts 15 dB above it."""
    rng = np.random.default_rng(seed)
    power = np.where(np.arange(N) < STEP, 1e-3, 1e-2)
    z = ((rng.standard_normal(N) + 1j * rng.standard_normal(N)) * np.sqrt(power / 2)).astype(np.complex64)
    bursts = [(int(s), 400) for s in np.linspace(40_000, N - 60_000, 8)]
    for start, length in bursts:
        phase = rng.uniform(0, 2 * math.pi, length)
        z[start:start + length] = (np.sqrt(power[start] * 10 ** 1.5) * np.exp(1j * phase)).astype(np.complex64)
    return z, bursts


def main(out):
    z, bursts = recording()
    d = thresh.Detector(pfa=PFA, floor_window=WINDOW)
    runs = np.concatenate([d.scan(z[k:k + 100_000]) for k in range(0, N, 100_000)] + [d.close()])
    in_burst = np.zeros(N, bool)
    for start, length in bursts:
        in_burst[start:start + length] = True
    alarms = runs[~in_burst[runs["start"]]]
    ends = runs["start"] + runs["length"]
    found = [(s, l) for s, l in bursts if np.any((runs["start"] <= s) & (s + l <= ends))]

    power_db = 10 * np.log10(np.abs(z.astype(np.complex128)) ** 2).reshape(COLUMNS, -1)
    x = (np.arange(COLUMNS) + 0.5) * (N / COLUMNS)
    fig, ax = plt.subplots(figsize=(10, 4.8), dpi=100)
    ax.fill_between(x, power_db.min(axis=1), power_db.max(axis=1), color="0.85", lw=0,
                    label="sample power, range per column")
    ax.plot(x, 10 * np.log10(np.mean(10 ** (power_db / 10), axis=1)), color="0.55", lw=0.8,
            label="mean power per column")
    # Each floor window's floor and threshold, as its runs carry them.
    windows = runs["start"] // WINDOW
    edges, floors, thresholds = [], [], []
    for k in range(N // WINDOW):
        mine = runs[windows == k]
        edges.append(k * WINDOW)
        floors.append(mine["floor_db"][0] if len(mine) else np.nan)
        thresholds.append(mine["threshold_db"][0] if len(mine) else np.nan)
    edges.append(N)
    ax.plot(alarms["start"], alarms["peak_db"], ".", ms=2, color="tab:orange", alpha=0.6,
            label=f"false alarms: {len(alarms)} runs of noise")
    ax.stairs(floors, edges, color="tab:blue", lw=2, label="floor N0 (floor_db)", zorder=3)
    ax.stairs(thresholds, edges, color="tab:red", lw=2, zorder=3,
              label=f"threshold t: noise kept with P = {PFA:g} (threshold_db)")
    ax.plot([s + l / 2 for s, l in found], [10 * math.log10(abs(z[s]) ** 2) + 1.5 for s, _ in found], "v", ms=7,
            color="tab:green", label=f"bursts 15 dB above the floor: {len(found)} of {len(bursts)} in a run")
    ax.axvline(STEP, color="k", ls=":", lw=1)
    ax.annotate("noise +10 dB", (STEP, -35), xytext=(6, 0), textcoords="offset points", fontsize=9)
    # False alarms per window against the P * W expected, where the floor is the window's own.
    for k in range(N // WINDOW):
        n = int(np.sum(alarms["start"] // WINDOW == k))
        ax.annotate(str(n), ((k + 0.5) * WINDOW, -45), ha="center", fontsize=7, color="tab:orange")
    ax.annotate(f"false alarms per floor window (P x {WINDOW} = {PFA * WINDOW:.0f} expected):", (0, -41),
                fontsize=8, color="tab:orange")
    ax.set_xlim(0, N)
    ax.set_ylim(-47, 6)
    ax.set_xlabel(f"sample (floor windows of {WINDOW} samples)")
    ax.set_ylabel("power, dB of full scale")
    ax.set_title(f"Detector(pfa={PFA:g}, floor_window={WINDOW}): the floor takes up a +10 dB step "
                 "two windows after it")
    ax.legend(loc="upper left", fontsize=7.5, ncol=3)
    fig.tight_layout()
    fig.savefig(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/floor.png")
