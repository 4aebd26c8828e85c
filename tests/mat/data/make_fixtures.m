% Made plant_octave.mat beside this script once, with Debian's Octave (7.3):
%   octave tests/mat/data/make_fixtures.m
% The same plant as make_fixtures.py's plant_scipy.mat, in Octave's level 5 (compressed).
A = [1.02 0.1 0.03 0 0 0.02; 0 0.95 0 0.04 0 0; 0.02 0 0.9 0.2 0.03 0;
     0 0.03 -0.1 1.01 0 0.02; 0 0.02 0 0.03 1.0 0.05; 0.04 0 0 0 0.05 0.97];
B = [0 0.02 0; 1 0 0; 0 0.1 0; 0.03 1 0; 0 0 0; 0 0.01 0.5];
P = blkdiag([15.232212525020772 2.1087732883871952; 2.1087732883871952 1.8640793951612511],
            [3.9854895579406731 0.56291361627291803; 0.56291361627291803 1.7730991089023029],
            [23.41539888351026 2.8111796106299196; 2.8111796106299196 2.7507514445232402]);
R = eye(3);
Q2ui = zeros(3, 3);
N = [2 2 2];
M = [1 1 1];
save('-v7', fullfile(fileparts(mfilename('fullpath')), 'plant_octave.mat'), 'A', 'B', 'P', 'R', 'Q2ui', 'N', 'M');
