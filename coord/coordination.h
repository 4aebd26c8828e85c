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

enum class Method { Gmres, Passes };

// What a few Arnoldi steps on the linear part of the pass map found.
struct Spectrum {
    bool known = false;
    int steps = 0;          // runs of the linear part taken
    double rho = 0;         // largest |mu| of the pass map (unrelaxed)
    double maxReal = 0;     // largest Re mu
    double relaxedRho = 0;  // largest |1 - W + W mu| for the W in use
    bool relaxable = false;  // every Re mu < 1: some W in (0, 1] gives a radius below 1
    double bestRelax = 0;    // relaxable: the W of the smallest radius, and that radius
    double bestRho = 0;
};

inline constexpr int kDefaultGmresPasses = 2000;

struct Settings {
    int passes = 500;  // kDefaultGmresPasses when the command picks GMRES
    double tolerance = 1e-13;  // on each record's largest change, relative to max(1, its largest element)
    double relax = 1.0;        // omega, plain passes only
    ForwardWiring forward = ForwardWiring::Jacobi;
    Method method = Method::Gmres;
    int restart = 1000;  // Krylov steps between true residuals (gmres); fewer when the basis would pass the budget
    // When set, the spectrum is estimated after the first pass and given here first.
    std::function<void(const Spectrum&)> onEstimate;
    std::string writeModelsDir;  // empty: write none
    std::vector<std::string> sfunctionPath;
};

// The settings a problem file gives (passes, tolerance, relax, forward, method),
// the rest at their defaults; a relaxation in the file implies plain passes.
Settings problemSettings(const Problem& problem);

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
    // The largest change of a record relative to max(1, its largest element): the
    // residual of the fixed-point equation. On a Krylov step the estimate of the
    // iterate's residual (its changes and cost are not known: NaN).
    double residual = 0;
    bool krylovStep = false;
};

struct Outcome {
    enum class Status { Converged, RoundOff, PassLimit, Diverging, Stalled };
    Status status = Status::Converged;
    int passes = 0;
    Records result;  // the last forward run's records
    double cost = 0;
    double residual = 0;        // the last pass's
    double suggestedRelax = 0;  // Diverging: an omega to try (0: none helps)
    double rate = 0;            // Diverging: the growth per pass seen
    Spectrum spectrum;          // Diverging: what the estimate found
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
