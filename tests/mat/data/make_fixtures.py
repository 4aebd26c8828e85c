#!/usr/bin/python3
# Made the MAT fixtures beside this script once, with Debian's python3-scipy (1.10):
#   /usr/bin/python3 tests/mat/data/make_fixtures.py
# The tests only read them; rerun this only to change them.
import os
import numpy as np
import scipy.io
import scipy.sparse

here = os.path.dirname(os.path.abspath(__file__))

# The same matrices as three_subsystems.yaml's text workspace beside this script.
A = np.array([[1.02, 0.1, 0.03, 0, 0, 0.02],
              [0, 0.95, 0, 0.04, 0, 0],
              [0.02, 0, 0.9, 0.2, 0.03, 0],
              [0, 0.03, -0.1, 1.01, 0, 0.02],
              [0, 0.02, 0, 0.03, 1.0, 0.05],
              [0.04, 0, 0, 0, 0.05, 0.97]])
B = np.array([[0, 0.02, 0], [1, 0, 0], [0, 0.1, 0], [0.03, 1, 0], [0, 0, 0], [0, 0.01, 0.5]])
P = np.zeros((6, 6))
P[0:2, 0:2] = [[15.232212525020772, 2.1087732883871952], [2.1087732883871952, 1.8640793951612511]]
P[2:4, 2:4] = [[3.9854895579406731, 0.56291361627291803], [0.56291361627291803, 1.7730991089023029]]
P[4:6, 4:6] = [[23.41539888351026, 2.8111796106299196], [2.8111796106299196, 2.7507514445232402]]
plant = {'A': A, 'B': B, 'P': P, 'R': np.eye(3), 'Q2ui': np.zeros((3, 3)),
         'N': np.array([[2.0, 2.0, 2.0]]), 'M': np.array([[1.0, 1.0, 1.0]])}
scipy.io.savemat(os.path.join(here, 'plant_scipy.mat'), plant)
scipy.io.savemat(os.path.join(here, 'plant_scipy_compressed.mat'), plant, do_compression=True)
scipy.io.savemat(os.path.join(here, 'plant_scipy_v4.mat'), plant, format='4')

# One variable of every kind a model cannot take, beside two it can.
kinds = {
    'good': np.array([[1.0, 2.0], [3.0, 4.0]]),
    'empty': np.zeros((0, 0)),
    'cplx': np.array([[1 + 2j]]),
    'sparse': scipy.sparse.csc_matrix(np.eye(2)),
    'int': np.array([[1, 2]], dtype=np.int32),
    'logic': np.array([[True, False]]),
    'text': 'hello',
    'cells': np.array([[1.0, 'a']], dtype=object),
    'record': {'f': 1.0},
    'cube': np.zeros((2, 2, 2)),
    'single': np.array([[1.5]], dtype=np.float32),
}
scipy.io.savemat(os.path.join(here, 'kinds.mat'), kinds)

# A signal of four hits, two wide.
scipy.io.savemat(os.path.join(here, 'signal.mat'), {'z': np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]])})
