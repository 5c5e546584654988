#!/usr/bin/env python3
"""Reference values for the control-systems cross-check, computed with numpy
(and scipy.signal where it is installed) by methods independent of the
library's: eigenvalue roots, dense frequency grids refined by bisection, and
the step response of the observable canonical form by matrix exponential.

Usage: crosscheck.py INPUT OUTPUT
INPUT: one model per line, "ts delay ; num... ; den... ; T".
OUTPUT: lines "index key values...".
"""
import sys

import numpy as np

try:
    import scipy.signal as signal
except ImportError:  # the numpy checks still run
    signal = None

MINUS_3DB = 10.0 ** (-3.0 / 20.0)


def response(num, den, ts, delay, w):
    w = np.asarray(w, dtype=float)
    if ts == 0.0:
        p = 1j * w
        factor = np.exp(-delay * p)
    else:
        p = np.exp(1j * w * ts)
        factor = np.exp(-1j * w * ts * delay)
    return factor * np.polyval(num, p) / np.polyval(den, p)


def crossings(f, lo, hi, count=20000):
    """Points where f changes sign on a log grid, refined by bisection."""
    grid = np.logspace(np.log10(lo), np.log10(hi), count)
    values = f(grid)
    found = []
    for i in np.nonzero(np.sign(values[:-1]) * np.sign(values[1:]) < 0)[0]:
        a, b = grid[i], grid[i + 1]
        fa = values[i]
        for _ in range(80):
            m = 0.5 * (a + b)
            fm = f(np.array([m]))[0]
            if np.sign(fm) == np.sign(fa):
                a, fa = m, fm
            else:
                b = m
        found.append(0.5 * (a + b))
    return found


def margins(num, den, ts, delay):
    hi = np.pi / ts * (1 - 1e-9) if ts else 1e4
    H = lambda w: response(num, den, ts, delay, w)
    gains = []
    for w in crossings(lambda w: np.imag(H(w)), 1e-4, hi):
        h = H(np.array([w]))[0]
        if h.real < 0:
            gains.append((1.0 / abs(h), w))
    if ts:
        h = H(np.array([np.pi / ts]))[0]  # the Nyquist frequency is a phase crossing of real models
        if abs(h.imag) < 1e-9 * abs(h) and h.real < 0:
            gains.append((1.0 / abs(h), np.pi / ts))
    phases = []
    for w in crossings(lambda w: np.abs(H(w)) - 1.0, 1e-4, hi):
        h = H(np.array([w]))[0]
        pm = np.degrees(np.angle(h)) + 180.0
        if abs(pm) > 180.0:
            pm -= 360.0
        phases.append((pm, w))
    gm = min(gains, key=lambda g: abs(np.log2(g[0]))) if gains else (np.inf, np.nan)
    pm = min(phases, key=lambda p: abs(p[0])) if phases else (np.inf, np.nan)
    return gm + pm


def bandwidth(num, den, ts, delay):
    z = 1.0 if ts else 0.0
    with np.errstate(divide="ignore"):
        dc = np.polyval(num, z) / np.polyval(den, z)
    level = abs(dc) * MINUS_3DB
    hi = np.pi / ts * (1 - 1e-9) if ts else 1e4
    found = crossings(lambda w: np.abs(response(num, den, ts, delay, w)) - level, 1e-4, hi)
    return min(found) if found else np.inf


def expm(a):
    """Matrix exponential by scaling and squaring of a Taylor series."""
    norm = np.max(np.sum(np.abs(a), axis=1)) if a.size else 0.0
    s = max(0, int(np.ceil(np.log2(norm))) + 1) if norm > 0 else 0
    b = a / (2.0 ** s)
    result = np.eye(a.shape[0])
    term = np.eye(a.shape[0])
    for k in range(1, 30):
        term = term @ b / k
        result = result + term
    for _ in range(s):
        result = result @ result
    return result


def step(num, den, t_end, points=250):
    """Unit-step response of a strictly proper model, observable canonical form."""
    den = np.asarray(den, dtype=float)
    num = np.concatenate([np.zeros(len(den) - len(num)), np.asarray(num, dtype=float)]) / den[0]
    a = den / den[0]
    n = len(a) - 1
    A = np.zeros((n, n))
    A[:, 0] = -a[1:]
    A[:-1, 1:] = np.eye(n - 1)
    B = num[1:] - a[1:] * num[0]
    C = np.zeros(n)
    C[0] = 1.0
    # Augmented [[A, B], [0, 0]] gives the integral of exp(A t) B for a step.
    aug = np.zeros((n + 1, n + 1))
    aug[:n, :n] = A
    aug[:n, n] = B
    # z = [x; 1] advances exactly by exp(aug·h) per interval.
    advance = expm(aug * (t_end / (points - 1)))
    z = np.zeros(n + 1)
    z[n] = 1.0
    out = []
    for _ in range(points):
        out.append(C @ z[:n])
        z = advance @ z
    return out


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    lines = []
    for index, text in enumerate(open(src).read().splitlines()):
        head, num, den, t_end = [part.split() for part in text.split(";")]
        ts, delay = float(head[0]), float(head[1])
        num = [float(x) for x in num]
        den = [float(x) for x in den]
        roots = np.roots(den)
        lines.append(f"{index} poles {fmt(np.ravel(np.column_stack([roots.real, roots.imag])))}")
        roots = np.roots(num) if len(np.trim_zeros(num, "f")) > 1 else np.array([])
        lines.append(f"{index} zeros {fmt(np.ravel(np.column_stack([roots.real, roots.imag])))}")
        w = np.logspace(-2, np.log10(np.pi / ts) - 0.01 if ts else 2, 40)
        h = response(num, den, ts, delay, w)
        lines.append(f"{index} freq {fmt(np.ravel(np.column_stack([w, h.real, h.imag])))}")
        lines.append(f"{index} margins {fmt(margins(num, den, ts, delay))}")
        lines.append(f"{index} bandwidth {bandwidth(num, den, ts, delay)!r}")
        if ts == 0.0 and delay == 0.0 and len(np.trim_zeros(num, "f")) < len(den):
            lines.append(f"{index} step {fmt(step(num, den, float(t_end[0])))}")
        if signal is not None and ts == 0.0:
            A, B, C, D = signal.tf2ss(num, den)
            lines.append(f"{index} ss {fmt(np.ravel(A))} | {fmt(np.ravel(B))} | {fmt(np.ravel(C))} | {fmt(np.ravel(D))}")
    with open(dst, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
