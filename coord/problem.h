// The coordination problem file: a coupled linear system, its quadratic cost and a
// horizon, read into plain data, checked, and completed with what the pass models need
// (each subsystem's Riccati solution, the Q2x correction, the terminal weight).
//
//   x(k+1) = A x(k) + B u(k) + z(k),  k = 0 .. K-1,  x(0) = x0
//   J = sum_{k<K} (x'Qx + u'(R + Q2u)u) + x_K' F x_K
//
// Every fault is a ModelError with one line, "FILE:LINE:COL: field 'FIELD': MESSAGE",
// at the value that is wrong.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/base/files.h"
#include "engine/base/dense_matrix.h"
#include "engine/model/model_file.h"

namespace blocksim::coord {

enum class RiccatiChoice { Local, Central };
enum class Pair { Stationary, TimeVarying };
enum class ForwardWiring { Jacobi, Coupled };

struct Problem {
    std::string file;  // as given, for messages
    std::vector<FileId> inputFiles;  // the problem file and every file its values read

    DenseMatrix A, B;          // n x n, n x m
    std::vector<int> N, M;     // partitions, one entry per subsystem, each >= 1
    DenseMatrix Q, R, Q2u, F;  // n x n, m x m, m x m, n x n (defaults filled in)
    RiccatiChoice riccati = RiccatiChoice::Local;
    Pair pair = Pair::Stationary;
    int K = 0;               // horizon
    std::vector<double> x0;  // n
    DenseMatrix z;           // K x n; zeros without a disturbance
    bool hasDisturbance = false;

    // Iteration settings the file may give; the command line overrides them.
    std::optional<int> passes;
    std::optional<double> tolerance;
    std::optional<double> relax;
    std::optional<ForwardWiring> forward;
    std::optional<bool> plainPasses;  // 'method: passes' (true) or 'gmres'

    // Completed by loadProblemFile.
    std::vector<int> stateOffset, controlOffset;
    // Stationary: P_ii per subsystem. Time-varying: the series P_i,0 .. P_i,K per subsystem.
    std::vector<DenseMatrix> localP;
    std::vector<std::vector<DenseMatrix>> series;
    DenseMatrix Q2x;  // n x n, blockdiag(Qhat_i - Q_ii); zero for local P and the time-varying pair

    int n() const { return A.rows; }
    int m() const { return B.cols; }
    int subsystems() const { return static_cast<int>(N.size()); }
    // blockdiag(P_ii) (stationary) or blockdiag(P_i,k) (time-varying), n x n.
    DenseMatrix blockDiagonalP(int k) const;
};

// Elements the iteration holds for `problem` beside a Krylov basis: the records, their
// copies, the played signals and the runs' parameters.
long long passElements(const Problem& problem);

// Reads, checks and completes the problem at `path`; relative disturbance files are
// read from its folder. Throws ModelError.
Problem loadProblemFile(const std::string& path);

// The same for text already held; `baseDir` as for parseModel.
Problem parseProblem(const std::string& text, const std::string& fileForMessages, const std::string& baseDir);

}  // namespace blocksim::coord
