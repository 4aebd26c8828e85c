#!/usr/bin/python3
"""Random coordination problems through `blocksim coordinate`, each against the batch
optimum: how many reach it to 1e-12 (relative), and how the others stop.

    scripts/coordinate_sweep.py BLOCKSIM [--seed S] [--count N] [--keep DIR] [--jobs J] [--nsub 16,32]
                                [COORDINATE OPTION]...

The problems: nsub 2-32, N_i 1-4 (1-2 for the time-varying pair), M_i 1-2, horizons
5-60, stationary and time-varying pairs, local and central P, Q2u, disturbances, Q, R
and F with off-diagonal blocks, F != P_ii, couplings from weak to well beyond the edge
of plain passes. The reference is `--centralised` where it fits, else the
finite-horizon Riccati recursion of the whole system (affine in z).
One line per problem; a summary at the end. Exit 1 when any problem misses the optimum.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

CENTRALISED_UNKNOWNS = 6000


def literal(X):
    X = np.atleast_2d(X)
    return '"[' + "; ".join(" ".join(repr(float(v)) for v in row) for row in X) + ']"'


def random_psd(rng, n, offdiag):
    """A whole positive (semi)definite matrix whose off-diagonal blocks are not zero."""
    L = rng.standard_normal((n, n)) * offdiag
    S = L @ L.T / max(1, n) + np.diag(rng.uniform(0.2, 2.0, n))
    return (S + S.T) / 2


def generate(seed, sizes=None):
    rng = np.random.default_rng(seed)
    tv = rng.random() < 0.3
    nsub = int(rng.choice([2, 3, 4, 6, 8, 12, 16, 24, 32], p=[.2, .15, .15, .12, .12, .08, .08, .05, .05]))
    if sizes:
        nsub = int(rng.choice(sizes))
    N = [int(v) for v in rng.integers(1, 3 if tv else 5, nsub)]
    M = [int(min(v, N[i])) for i, v in enumerate(rng.integers(1, 3, nsub))]
    n, m = sum(N), sum(M)
    so = np.cumsum([0] + N)
    co = np.cumsum([0] + M)
    # Big systems get shorter horizons, so that a sweep ends.
    kmax = 60 if n <= 16 else (30 if n <= 48 else 15)
    K = int(rng.integers(5, kmax + 1))
    eps = float(rng.choice([0.05, 0.2, 0.5, 1.0, 1.5]))
    chain = rng.random() < 0.5
    A = np.zeros((n, n))
    B = np.zeros((n, m))
    for i in range(nsub):
        Aii = rng.standard_normal((N[i], N[i]))
        r = max(abs(np.linalg.eigvals(Aii)))
        A[so[i]:so[i + 1], so[i]:so[i + 1]] = Aii * rng.uniform(0.5, 1.3) / max(r, 1e-3)
        B[so[i]:so[i + 1], co[i]:co[i + 1]] = rng.standard_normal((N[i], M[i])) + 0.5
        for j in range(nsub):
            if j == i:
                continue
            if chain and abs(i - j) != 1:
                continue
            if not chain and rng.random() > min(1.0, 3.0 / nsub):
                continue
            A[so[i]:so[i + 1], so[j]:so[j + 1]] = rng.standard_normal((N[i], N[j])) * eps / np.sqrt(nsub if not chain else 2)
            if rng.random() < 0.3:
                B[so[i]:so[i + 1], co[j]:co[j + 1]] = rng.standard_normal((N[i], M[j])) * eps * 0.3
    Q = random_psd(rng, n, 0.5)
    R = random_psd(rng, m, 0.3)
    prob = {"tv": tv, "nsub": nsub, "n": n, "m": m, "K": K, "eps": eps, "chain": chain,
            "A": A, "B": B, "Q": Q, "R": R, "N": N, "M": M}
    text = "system:\n  A: %s\n  B: %s\n  N: %s\n  M: %s\n" % (literal(A), literal(B), N, M)
    text += "weights:\n  Q: %s\n  R: %s\n" % (literal(Q), literal(R))
    Q2u = np.zeros((m, m))
    if rng.random() < 0.3:
        Q2u = np.diag(rng.uniform(0, 1, m))
        text += "  Q2u: %s\n" % literal(Q2u)
    F = None
    if rng.random() < 0.4:
        F = random_psd(rng, n, 0.5) * rng.uniform(0.5, 5)
        text += "  F: %s\n" % literal(F)
    riccati = "central" if (not tv and rng.random() < 0.4) else "local"
    text += "riccati: %s\npair: %s\nhorizon: %d\n" % (riccati, "time-varying" if tv else "stationary", K)
    x0 = rng.uniform(-2, 2, n)
    text += "x0: [%s]\n" % ", ".join(repr(float(v)) for v in x0)
    z = np.zeros((K, n))
    if rng.random() < 0.4:
        z = rng.standard_normal((K, n)) * (rng.random((K, n)) < 0.2) * 0.5
        text += "disturbance:\n  value: %s\n" % literal(z)
    prob.update({"Q2u": Q2u, "F": F, "riccati": riccati, "x0": x0, "z": z, "text": text})
    return prob


def read_csv(text):
    lines = [l for l in text.splitlines() if l.strip()]
    header = lines[0].split(",")
    rows = np.array([[float(c) for c in l.split(",")] for l in lines[1:]])
    return header, rows


def split_result(header, rows, n, m):
    X = rows[:, [header.index("x[%d]" % e) for e in range(n)]]
    U = rows[:, [header.index("u[%d]" % e) for e in range(m)]]
    return X, U


def riccati_reference(p, F):
    """The optimum by the backward recursion of the whole system's finite-horizon LQ."""
    A, B, Q, K = p["A"], p["B"], p["Q"], p["K"]
    Rbar = p["R"] + p["Q2u"]
    P, s = F.copy(), np.zeros(p["n"])
    gains = []
    for k in range(K - 1, -1, -1):
        z = p["z"][k]
        S = Rbar + B.T @ P @ B
        Kk = np.linalg.solve(S, B.T @ P @ A)
        q = P @ z + s
        kf = np.linalg.solve(S, B.T @ q)
        gains.append((Kk, kf))
        s = (A - B @ Kk).T @ q
        P = Q + A.T @ P @ (A - B @ Kk)
        P = (P + P.T) / 2
    gains.reverse()
    X = np.zeros((K + 1, p["n"]))
    U = np.zeros((K, p["m"]))
    X[0] = p["x0"]
    for k in range(K):
        U[k] = -gains[k][0] @ X[k] - gains[k][1]
        X[k + 1] = A @ X[k] + B @ U[k] + p["z"][k]
    return X, U


def default_F(p):
    """blockdiag(P_ii) (stationary) or blockdiag(Q_ii) (time-varying), as the command completes F."""
    from scipy.linalg import solve_discrete_are
    so = np.cumsum([0] + p["N"])
    co = np.cumsum([0] + p["M"])
    Rbar = p["R"] + p["Q2u"]
    F = np.zeros((p["n"], p["n"]))
    Pc = None
    if not p["tv"] and p["riccati"] == "central":
        Pc = solve_discrete_are(p["A"], p["B"], p["Q"], Rbar)
    for i in range(len(p["N"])):
        s, c = slice(so[i], so[i + 1]), slice(co[i], co[i + 1])
        if p["tv"]:
            F[s, s] = p["Q"][s, s]
        elif Pc is not None:
            F[s, s] = Pc[s, s]
        else:
            F[s, s] = solve_discrete_are(p["A"][s, s], p["B"][s, c], p["Q"][s, s], Rbar[c, c])
    return F


def run_one(blocksim, seed, keep, extra, sizes):
    p = generate(seed, sizes)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "p%d.yaml" % seed)
        with open(path, "w") as f:
            f.write(p["text"])
        if keep:
            with open(os.path.join(keep, "p%d.yaml" % seed), "w") as f:
                f.write(p["text"])
        out = os.path.join(d, "out.csv")
        cen = os.path.join(d, "cen.csv")
        fits = (2 * p["n"] + p["m"]) * p["K"] <= CENTRALISED_UNKNOWNS
        args = [blocksim, "coordinate", path, "-o", out, "--estimate"] + extra
        if fits:
            args += ["--centralised", cen]
        try:
            r = subprocess.run(args, capture_output=True, text=True, timeout=1800)
        except subprocess.TimeoutExpired:
            return p, seed, "timeout", None, "", 0
        err = r.stderr.splitlines()
        last = err[-1] if err else ""
        est = next((l for l in err if "estimate" in l), "")
        rho = float(est.split("modulus is about ")[1].split()[0]) if "modulus is about" in est else float("nan")
        if r.returncode == 2 and ("semidefinite" in r.stderr or "definite" in r.stderr):
            return p, seed, "refused", None, last, rho
        if not os.path.exists(out):
            return p, seed, "no result (%d)" % r.returncode, None, last, rho
        X, U = split_result(*read_csv(open(out).read()), p["n"], p["m"])
        if fits:
            Xr, Ur = split_result(*read_csv(open(cen).read()), p["n"], p["m"])
            Ur = Ur[:-1]
        else:
            Xr, Ur = riccati_reference(p, p["F"] if p["F"] is not None else default_F(p))
        scale = max(1.0, np.max(np.abs(Xr)), np.max(np.abs(Ur)))
        e = max(np.max(np.abs(X - Xr)), np.max(np.abs(U[:-1] - Ur))) / scale
        status = "ok" if e <= 1e-12 else "MISS"
        return p, seed, status, e, last, rho


def guarded(blocksim, seed, keep, extra, sizes):
    try:
        return run_one(blocksim, seed, keep, extra, sizes)
    except Exception as e:  # a reference that cannot be formed is reported, not fatal
        return generate(seed, sizes), seed, "error: %s" % e, None, "", float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("blocksim")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=40)
    ap.add_argument("--keep", default="")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--nsub", default="", help="subsystem counts to draw from, e.g. 16,24,32")
    a, a.extra = ap.parse_known_args()
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
    seeds = range(a.seed, a.seed + a.count)
    sizes = [int(v) for v in a.nsub.split(",")] if a.nsub else None
    misses = 0
    counted = 0
    with ThreadPoolExecutor(a.jobs) as pool:
        for p, seed, status, e, last, rho in pool.map(lambda s: guarded(a.blocksim, s, a.keep, a.extra, sizes), seeds):
            tag = "%s nsub=%d n=%d m=%d K=%d eps=%.2g %s %s%s%s" % (
                "tv" if p["tv"] else "st", p["nsub"], p["n"], p["m"], p["K"], p["eps"],
                "chain" if p["chain"] else "net", p["riccati"], " F" if p["F"] is not None else "",
                " z" if p["z"].any() else "")
            err = "-" if e is None else "%.2g" % e
            print("seed %d %-4s err %-8s rho %-8.3g %s | %s" % (seed, status, err, rho, tag, last.replace("blocksim: ", "")),
                  flush=True)
            if status in ("ok", "MISS"):
                counted += 1
            if status not in ("ok", "refused", "no reference"):
                misses += 1
    print("%d of %d reached the optimum to 1e-12" % (counted - misses if counted else 0, len(seeds)))
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
