"""The whole chain problem of blocksim_coord_bench solved at once: the finite-horizon
Riccati recursion of the whole system in scipy, then the optimal trajectory. Prints
one line per nsub: nsub, seconds (best of several runs)."""
import sys
import time

import numpy as np
import scipy.linalg as sl

NI, MI, K = 4, 2, 50


def chain(nsub):
    n, m = NI * nsub, MI * nsub
    A = np.zeros((n, n))
    B = np.zeros((n, m))
    for i in range(nsub):
        o = NI * i
        A[o:o + NI, o:o + NI] = np.diag([0.95, 0.9, 0.92, 0.97]) + np.diag([0.1] * 3, 1)
        B[o + 1, MI * i] = 1.0
        B[o + 3, MI * i + 1] = 1.0
        if i + 1 < nsub:
            A[o + 3, o + NI] = 0.05
            A[o + NI, o + 3] = 0.05
    return A, B


def terminal(A, B, nsub):
    # blockdiag of each subsystem's own DARE solution, as the command's default F.
    F = np.zeros_like(A)
    for i in range(nsub):
        s, c = slice(NI * i, NI * (i + 1)), slice(MI * i, MI * (i + 1))
        F[s, s] = sl.solve_discrete_are(A[s, s], B[s, c], np.eye(NI), np.eye(MI))
    return F


def solve(A, B, F, x0):
    n, m = B.shape
    Q, R = np.eye(n), np.eye(m)
    P = F
    gains = [None] * K
    for k in range(K - 1, -1, -1):
        BtP = B.T @ P
        G = sl.solve(R + BtP @ B, BtP @ A, assume_a="pos")
        gains[k] = G
        P = Q + A.T @ P @ (A - B @ G)
        P = (P + P.T) / 2
    x = np.empty((K + 1, n))
    u = np.empty((K, m))
    x[0] = x0
    for k in range(K):
        u[k] = -gains[k] @ x[k]
        x[k + 1] = A @ x[k] + B @ u[k]
    return x, u


for nsub in [int(a) for a in sys.argv[1:]]:
    A, B = chain(nsub)
    F = terminal(A, B, nsub)
    x0 = np.ones(A.shape[0])
    best = float("inf")
    for _ in range(7):
        t = time.perf_counter()
        solve(A, B, F, x0)
        best = min(best, time.perf_counter() - t)
    print(nsub, best)
