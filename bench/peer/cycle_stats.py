#!/usr/bin/python3
"""Cycles to a reward threshold, zorvan against the peer, from the runs that
bench/compare_cycles.sh keeps: one file per run named <side>-<seed>, holding
the 100-episode reward mean of each cycle, one a line ("nan" before the first
episode ends), and beside it <side>-<seed>.status, how the run ended. Runs
that died ("died <exit status>": stopped from outside or crashed) are left
out and listed.

For each threshold: the cycles each side's runs took to reach it (a run that
never did counts as taking more than --max-cycles, so it ranks above all
that did), their medians and quartiles, and a two-sided Mann-Whitney U test
of "both sides need the same number of cycles" with the probability that a
zorvan run needs more cycles than a peer run (ties count half). Then the
seconds from launch to 475, where the status holds them ("reached
<seconds>"): the medians, how many times faster the first side is, and the
medians of seconds per cycle.
"""

import argparse
import math
import os
import sys

import numpy as np

STOP = 475.0  # bench/compare_cycles.sh stops a run at the first cycle whose mean reaches it


def cycles_to(means, threshold):
    """1-based cycle of the first mean at or over threshold, or inf."""
    for i, m in enumerate(means):
        if not math.isnan(m) and m >= threshold:
            return i + 1
    return math.inf


def read_runs(folder):
    """Returns ({side: [(seed, means, seconds to the stop or None)]},
    [names of the runs that died])."""
    runs, died = {}, []
    for name in sorted(os.listdir(folder)):
        side, _, seed = name.partition("-")
        if not seed.isdigit():
            continue
        path = os.path.join(folder, name)
        seconds = None
        if os.path.exists(path + ".status"):
            with open(path + ".status") as f:
                status = f.read().strip()
            if status.startswith("died"):
                died.append(f"{name} ({status})")
                continue
            words = status.split()
            if len(words) == 2 and words[0] == "reached":
                seconds = float(words[1])
        with open(path) as f:
            means = [float(line) for line in f if line.strip()]
        runs.setdefault(side, []).append((int(seed), means, seconds))
    return runs, died


def mann_whitney(x, y):
    """Returns (U of x, two-sided p). Infinite values tie with each other."""
    try:
        from scipy.stats import mannwhitneyu
        big = 1e9  # scipy ranks inf fine, but keep the ties explicit
        r = mannwhitneyu(np.where(np.isinf(x), big, x), np.where(np.isinf(y), big, y),
                         alternative="two-sided", method="auto")
        return float(r.statistic), float(r.pvalue)
    except ImportError:
        pass
    # Normal approximation with the tie correction.
    both = np.concatenate([x, y])
    order = np.argsort(both, kind="mergesort")
    ranks = np.empty(len(both))
    sorted_vals = both[order]
    i = 0
    ties = 0.0
    while i < len(both):
        j = i
        while j + 1 < len(both) and sorted_vals[j + 1] == sorted_vals[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1.0
        t = j - i + 1
        ties += t ** 3 - t
        i = j + 1
    n1, n2 = len(x), len(y)
    u = ranks[:n1].sum() - n1 * (n1 + 1) / 2.0
    n = n1 + n2
    sd = math.sqrt(n1 * n2 / 12.0 * ((n + 1) - ties / (n * (n - 1))))
    if sd == 0:
        return u, 1.0
    z = (abs(u - n1 * n2 / 2.0) - 0.5) / sd
    return u, math.erfc(max(z, 0.0) / math.sqrt(2.0))


def fmt(v, cap):
    return f">{cap}" if math.isinf(v) else f"{v:g}"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("folder")
    p.add_argument("--max-cycles", type=int, default=100)
    p.add_argument("--thresholds", type=float, nargs="+", default=[200.0, 400.0, 475.0])
    p.add_argument("--a", default="zorvan", help="first side (default zorvan)")
    p.add_argument("--b", default="peer", help="second side (default peer)")
    cfg = p.parse_args()
    runs, died = read_runs(cfg.folder)
    if died:
        print("left out, died: " + ", ".join(died))
    for side in (cfg.a, cfg.b):
        if not runs.get(side):
            sys.exit(f"no runs of '{side}' in {cfg.folder}")
    cap = cfg.max_cycles
    for th in cfg.thresholds:
        print(f"cycles to a 100-episode mean of {th:g}:")
        samples = {}
        for side in (cfg.a, cfg.b):
            c = np.array([cycles_to(m, th) for _, m, _ in runs[side]], dtype=float)
            samples[side] = c
            q1, med, q3 = np.quantile(c, [0.25, 0.5, 0.75], method="lower") if np.isinf(c).any() else \
                np.quantile(c, [0.25, 0.5, 0.75])
            reached = int(np.isfinite(c).sum())
            listed = " ".join(fmt(v, cap) for v in sorted(c))
            print(f"  {side:>6}: n {len(c)}, reached {reached}, median {fmt(med, cap)}, "
                  f"quartiles {fmt(q1, cap)} / {fmt(q3, cap)}  [{listed}]")
        x, y = samples[cfg.a], samples[cfg.b]
        u, pval = mann_whitney(x, y)
        print(f"  Mann-Whitney U {u:g}, two-sided p {pval:.4f}; "
              f"P({cfg.a} needs more cycles than {cfg.b}) {u / (len(x) * len(y)):.2f}")
    # The seconds are those to the runs' stop, a mean of 475.
    medians, per_cycle = {}, {}
    for side in (cfg.a, cfg.b):
        secs, rates = [], []
        for _, m, s in runs[side]:
            c = cycles_to(m, STOP)
            if math.isinf(c):
                secs.append(math.inf)  # slower than every run that got there
            elif s is not None:
                secs.append(s)
                rates.append(s / c)
        if not rates:
            return  # runs kept before their seconds were recorded
        medians[side] = float(np.quantile(secs, 0.5, method="lower")) if math.isinf(max(secs)) \
            else float(np.median(secs))
        per_cycle[side] = float(np.median(rates))
    line = f"seconds from launch to a 100-episode mean of {STOP:g}, medians: " + ", ".join(
        f"{side} {fmt(round(medians[side], 2), cap)}s ({per_cycle[side]:.3f}s per cycle)" for side in (cfg.a, cfg.b))
    if not math.isinf(medians[cfg.a]) and not math.isinf(medians[cfg.b]):
        line += f"; {cfg.a} {medians[cfg.b] / medians[cfg.a]:.1f}x faster"
    print(line + f" ({per_cycle[cfg.b] / per_cycle[cfg.a]:.1f}x per cycle)")

if __name__ == "__main__":
    main()
