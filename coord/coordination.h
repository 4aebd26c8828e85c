// The decomposition-coordination iteration: backward runs (one adjoint block per
// subsystem) and forward runs (one state block per subsystem), each a model run through
// the engine, with the signals between them formed here. Its fixed point is the optimum
// of the whole coupled problem (docs/coordination.md).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "coord/problem.h"

namespace blocksim::coord {

struct Settings {
    int passes = 500;
    double tolerance = 1e-13;  // on each record's largest change, relative to max(1, its largest element)
    double relax = 1.0;        // omega
    ForwardWiring forward = ForwardWiring::Jacobi;
    std::string writeModelsDir;  // empty: write none
    std::vector<std::string> sfunctionPath;
};

// What the runs of one pass logged.
struct Records {
    DenseMatrix X;       // (K+1) x n: the state blocks' port 0, hits k = 0 .. K
    DenseMatrix U;       // (K+1) x m: their port 1
    DenseMatrix Lambda;  // K x n: the adjoint blocks' port 0, hits tau = 0 .. K-1
    DenseMatrix Y;       // K x m: their port 1
};

struct PassReport {
    int pass = 0;  // 0: the start (feedback alone)
    double changeX = 0, changeU = 0, changeLambda = 0;
    double cost = 0;
    double rate = 0;  // this pass's change over the last one's; 0 when unknown
};

struct Outcome {
    enum class Status { Converged, PassLimit, Diverging };
    Status status = Status::Converged;
    int passes = 0;
    Records result;  // the last runs' records
    double cost = 0;
    double suggestedRelax = 0;  // Diverging: an omega to try
    double rate = 0;            // Diverging: the growth per pass seen
};

// One pass's models as model-file text; the in-process runs parse exactly this text.
std::string startModelText(const Problem& problem);
std::string backwardModelText(const Problem& problem, const Records& previous, int pass);
std::string forwardModelText(const Problem& problem, const Settings& settings, const Records& previous,
                             const DenseMatrix& Y, int pass);

// Runs the iteration. `onPass` sees the start and every pass. Throws RunError when a
// block fails and InputError when a pass model is refused (the text names the pass and
// run), std::runtime_error when a model file cannot be written.
Outcome coordinate(const Problem& problem, const Settings& settings,
                   const std::function<void(const PassReport&)>& onPass);

}  // namespace blocksim::coord
