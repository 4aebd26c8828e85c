"""A known disturbance, two passes, from Python.

The plant of examples/disturbance_*.yaml built with numpy: two coupled states
(a lightly damped rotation), one control, and a push z on the second state for
k = 10..19 that is known in advance. P comes from blocksim.dare; pass 1 runs
adjblock backward on the reversed disturbance, pass 2 runs stateblock with pass
1's output, played forward, as its feedforward v. Prints the cost against
feedback alone (v = 0) and, when matplotlib is installed, draws both.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/two_pass.py [FIGURE.png]
"""
import sys

import numpy as np

import blocksim

K = 30
A = 0.95 * np.eye(2) + 0.3 * np.array([[0.0, 1.0], [-1.0, 0.0]])
B = np.array([[0.0], [0.5]])
Q = np.eye(2)
R = np.array([[0.5]])
Q2ui = np.array([[0.5]])
z = np.zeros((K, 2))
z[10:20, 1] = 0.25

# The state block's whole control weight is R + Q2ui.
P = blocksim.dare(A, B, Q, R + Q2ui)

workspace = {"A": A, "B": B, "P": P, "R": R, "Q2ui": Q2ui}
adjoint = {
    "stop_time": K - 1,
    "workspace": dict(workspace, z_reversed=z[::-1].copy()),
    "blocks": [
        {"name": "adjoint", "sfunction": "adjblock",
         "parameters": ["A", "B", "P", "R", "zeros(2)", "zeros(2)", "Q2ui", 2, 1, 1, "[0 0]", 0, 1],
         "inputs": ["zero_n", "zero_n", "zero_m", "zero_m", "z_reversed"]},
        {"name": "zero_n", "constant": [0, 0]},
        {"name": "zero_m", "constant": 0},
        {"name": "z_reversed", "signal": "z_reversed"},
    ],
    "log": ["adjoint", "adjoint:1"],
}
pass1 = blocksim.run(adjoint)


def state_pass(v):
    model = {
        "stop_time": K - 1,
        "workspace": dict(workspace, v=v, z=z),
        "blocks": [
            {"name": "plant", "sfunction": "stateblock",
             "parameters": ["A", "B", "P", "R", "Q2ui", 2, 1, 1, "[1 0]", 0, 1],
             "inputs": ["v", "plant", "plant:1", "z"]},
            {"name": "v", "signal": "v"},
            {"name": "z", "signal": "z"},
        ],
        "log": [{"ref": "plant", "name": "x"}, {"ref": "plant:1", "name": "u"}],
    }
    return blocksim.run(model)


def cost(run):
    """The horizon cost: x'Qx + u'(R + Q2ui)u over k = 0 .. K-1, and x_K' P x_K."""
    x, u = run["x"], run["u"]
    x_end = A @ x[-1] + B @ u[-1] + z[-1]
    return float(np.sum(x * (x @ Q.T)) + np.sum(u * (u @ (R + Q2ui).T)) + x_end @ P @ x_end)


# Pass 1's second output, back in forward time, is the feedforward of pass 2.
optimal = state_pass(pass1["adjoint_1"][::-1].copy())
feedback = state_pass(np.zeros((K, 1)))
print(f"cost with the known disturbance: {cost(optimal):.4g}; feedback alone: {cost(feedback):.4g}")

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: no figure")
    sys.exit(0)

t = optimal["time"]
fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 5))
top.step(t, optimal["x"], where="post", label=["x[0]", "x[1]"])
top.step(t, feedback["x"], where="post", linestyle="--", label=["x[0], feedback alone", "x[1], feedback alone"])
top.legend(fontsize="small")
bottom.step(t, optimal["u"], where="post", label="u")
bottom.step(t, feedback["u"], where="post", linestyle="--", label="u, feedback alone")
bottom.step(t, z[:, 1], where="post", label="z[1]")
bottom.set_xlabel("k")
bottom.legend(fontsize="small")
out = sys.argv[1] if len(sys.argv) > 1 else "two_pass.png"
fig.savefig(out)
print(f"figure: {out}")
