#!/usr/bin/python3
# Writes plant.mat beside this script: A, B and P of three_subsystems.yaml as a MAT file
# (level 5), the input of mat_workspace.yaml. Needs Debian's python3-scipy.
import os
import numpy as np
import scipy.io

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
scipy.io.savemat(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'plant.mat'), {'A': A, 'B': B, 'P': P})
