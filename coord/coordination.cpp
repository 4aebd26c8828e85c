#include "coord/coordination.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "coord/centralised.h"
#include "coord/dense.h"
#include "coord/passes.h"
#include "engine/base/element_budget.h"
#include "engine/base/output_file.h"
#include "engine/model/matrix_format.h"
#include "riccati/riccati.h"

namespace blocksim::coord {

namespace {

std::size_t index(int i)
{
    return static_cast<std::size_t>(i);
}

std::string literal(const DenseMatrix& X)
{
    return "\"" + formatMatrixLiteral(X) + "\"";
}

DenseMatrix rowVector(const std::vector<int>& v)
{
    DenseMatrix out(1, static_cast<int>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) out.data[k] = v[k];
    return out;
}

// The adjoint blocks see the cost's whole control weight as R with Q2u = 0: given Q2u
// as well, they subtract Q2u_ii u_i from the coupling terms, and the fixed point would
// then be the optimum for R alone (docs/coordination.md).
DenseMatrix adjointR(const Problem& p)
{
    return add(p.R, p.Q2u);
}

std::string subsystemLog(int nsub, const std::string& prefix)
{
    std::string out = "[";
    for (int port = 0; port < 2; ++port) {
        for (int i = 0; i < nsub; ++i) {
            if (port != 0 || i != 0) out += ", ";
            out += "\"" + prefix + std::to_string(i + 1) + (port == 1 ? ":1" : "") + "\"";
        }
    }
    return out + "]";
}

std::string timeVaryingNote(const Problem& p)
{
    return p.pair == Pair::Stationary ? "stationary pair" : "time-varying pair";
}

void workspaceCommon(std::string& t, const Problem& p)
{
    t += "workspace:\n";
    t += "  A: " + literal(p.A) + "\n";
    t += "  B: " + literal(p.B) + "\n";
    t += "  N: " + literal(rowVector(p.N)) + "\n";
    t += "  M: " + literal(rowVector(p.M)) + "\n";
}

std::string stateBlocks(const Problem& p)
{
    std::string t;
    const bool tv = p.pair == Pair::TimeVarying;
    for (int i = 0; i < p.subsystems(); ++i) {
        const std::string id = std::to_string(i + 1);
        DenseMatrix x0(1, p.N[index(i)]);
        for (int e = 0; e < p.N[index(i)]; ++e) x0.data[index(e)] = p.x0[index(p.stateOffset[index(i)] + e)];
        t += "  - name: sub" + id + "\n";
        t += std::string("    sfunction: ") + (tv ? "stateblockTv" : "stateblock") + "\n";
        t += "    parameters: [A, B, " + (tv ? "P" + id : std::string("P")) + ", R, Q2u, N, M, " + id + ", " +
             literal(x0) + ", 0, 1]\n";
        t += "    inputs: [v" + id + ", x, u, z]\n";
    }
    return t;
}

}  // namespace

std::string startModelText(const Problem& p)
{
    std::string t;
    t += "# blocksim coordinate, start: one state block per subsystem under its own feedback\n";
    t += "# alone (v = 0), coupled through the usual wiring; " + timeVaryingNote(p) + ", hits k = 0 .. K.\n";
    t += "stop_time: " + std::to_string(p.K) + "\n";
    workspaceCommon(t, p);
    t += "  R: " + literal(p.R) + "\n";
    t += "  Q2u: " + literal(p.Q2u) + "\n";
    if (p.pair == Pair::Stationary) {
        t += "  P: " + literal(p.blockDiagonalP(0)) + "\n";
    } else {
        for (int i = 0; i < p.subsystems(); ++i)
            t += "  P" + std::to_string(i + 1) + ": " + literal(forwardSeries(p, i)) + "\n";
    }
    t += "  z: " + literal(p.z) + "\n";
    t += "blocks:\n" + stateBlocks(p);
    for (int i = 0; i < p.subsystems(); ++i) {
        t += "  - {name: v" + std::to_string(i + 1) + ", constant: " + literal(DenseMatrix(1, p.M[index(i)])) + "}\n";
    }
    std::string xs, us;
    for (int i = 0; i < p.subsystems(); ++i) {
        xs += (i ? ", " : "") + std::string("sub") + std::to_string(i + 1);
        us += (i ? ", " : "") + std::string("\"sub") + std::to_string(i + 1) + ":1\"";
    }
    t += "  - {name: x, mux: [" + xs + "]}\n";
    t += "  - {name: u, mux: [" + us + "]}\n";
    t += "  - {name: z, signal: z}\n";
    t += "log: " + subsystemLog(p.subsystems(), "sub") + "\n";
    return t;
}

std::string backwardModelText(const Problem& p, const Records& prev, int pass)
{
    const int n = p.n(), m = p.m(), K = p.K, nsub = p.subsystems();
    const bool tv = p.pair == Pair::TimeVarying;
    const DenseMatrix AoffT = offDiagonalStatesT(p);
    const DenseMatrix BoffT = offDiagonalControlsT(p);

    // Terminal conditions ((F - P_d(K)) X(K))_i.
    const DenseMatrix terminal = terminalConditions(p, terminalCoupling(p), prev.X);

    std::string t;
    t += "# blocksim coordinate, pass " + std::to_string(pass) + ", backward run: one adjoint block per subsystem\n";
    t += "# (" + timeVaryingNote(p) + "). Hit tau stands for k = K-1-tau. X, U, Lambda are the previous pass's\n";
    t += "# records (rows k = 0..K, k = 0..K, tau = 0..K-1); the costate p(tau) = P_d X(K-tau) + Lambda(tau)\n";
    t += "# reaches the other subsystems as e = A_off' p and g = B_off' p; x(tau) = X(K-1-tau),\n";
    t += "# u(tau) = U(K-1-tau), d(tau) = z(K-1-tau).\n";
    t += "stop_time: " + std::to_string(K - 1) + "\n";
    workspaceCommon(t, p);
    t += "  R: " + literal(adjointR(p)) + "   # the whole control weight, R + Q2u\n";
    t += "  Q1x: " + literal(p.Q) + "\n";
    t += "  Q2x: " + literal(p.Q2x) + "\n";
    t += "  Q2u: " + literal(DenseMatrix(m, m)) + "\n";
    if (!tv) {
        t += "  P: " + literal(p.blockDiagonalP(0)) + "\n";
        // e = [A_off' P_d, A_off'] [X(K-tau); Lambda(tau)], and g alike.
        const DenseMatrix eGain = costateGainE(p), gGain = costateGainG(p);
        t += "  Ge: " + literal(eGain) + "   # [A_off' P_d, A_off']\n";
        t += "  Gg: " + literal(gGain) + "   # [B_off' P_d, B_off']\n";
    } else {
        for (int i = 0; i < nsub; ++i) {
            t += "  P" + std::to_string(i + 1) + ": " + literal(layoutSeriesReversed(p.series[index(i)])) + "\n";
        }
        t += "  AoffT: " + literal(AoffT) + "\n";
        t += "  BoffT: " + literal(BoffT) + "\n";
    }
    t += "  X: " + literal(prev.X) + "\n";
    t += "  U: " + literal(prev.U) + "\n";
    if (!tv) t += "  Lambda: " + literal(prev.Lambda) + "\n";
    t += "  z: " + literal(p.z) + "\n";
    if (tv) {
        // P_d changes with tau, so the costate is formed here: row tau is p(tau).
        DenseMatrix costate(K, n);
        formCostate(p, prev.X, prev.Lambda, costate);
        t += "  costate: " + literal(costate) + "   # p(tau) = P_d(K-tau) X(K-tau) + Lambda(tau)\n";
    }
    t += "blocks:\n";
    for (int i = 0; i < nsub; ++i) {
        const std::string id = std::to_string(i + 1);
        t += "  - name: adj" + id + "\n";
        t += std::string("    sfunction: ") + (tv ? "adjblockTv" : "adjblock") + "\n";
        t += "    parameters: [A, B, " + (tv ? "P" + id : std::string("P")) + ", R, Q1x, Q2x, Q2u, N, M, " + id + ", " +
             literal(transpose(block(terminal, p.stateOffset[index(i)], 0, p.N[index(i)], 1))) + ", 0, 1]\n";
        t += "    inputs: [e, x, g, u, d]\n";
    }
    if (!tv) {
        t += "  - {name: X_next, signal: {value: X, reverse: true}}   # X(K-tau)\n";
        t += "  - {name: Lambda_now, signal: Lambda}\n";
        t += "  - {name: records, mux: [X_next, Lambda_now]}\n";
        t += "  - {name: e, gain: Ge, input: records}\n";
        t += "  - {name: g, gain: Gg, input: records}\n";
    } else {
        t += "  - {name: p, signal: costate}\n";
        t += "  - {name: e, gain: AoffT, input: p}\n";
        t += "  - {name: g, gain: BoffT, input: p}\n";
    }
    t += "  - {name: x, signal: {value: X, reverse: true, offset: 1}}\n";
    t += "  - {name: u, signal: {value: U, reverse: true, offset: 1}}\n";
    t += "  - {name: d, signal: {value: z, reverse: true}}\n";
    t += "log: " + subsystemLog(nsub, "adj") + "\n";
    return t;
}

std::string forwardModelText(const Problem& p, const Settings& settings, const Records& prev, const DenseMatrix& Y,
                             int pass)
{
    const int K = p.K, nsub = p.subsystems();
    const bool jacobi = settings.forward == ForwardWiring::Jacobi;
    std::string t;
    t += "# blocksim coordinate, pass " + std::to_string(pass) + ", forward run: one state block per subsystem\n";
    t += "# (" + timeVaryingNote(p) + "), hits k = 0 .. K. v_i(k) = Y_i(K-1-k) from this pass's backward run\n";
    t += "# (0 at k = K); " +
         std::string(jacobi ? "x and u are the previous pass's records (jacobi)."
                            : "x and u are the blocks' own outputs (coupled).") +
         "\n";
    t += "stop_time: " + std::to_string(K) + "\n";
    workspaceCommon(t, p);
    t += "  R: " + literal(p.R) + "\n";
    t += "  Q2u: " + literal(p.Q2u) + "\n";
    if (p.pair == Pair::Stationary) {
        t += "  P: " + literal(p.blockDiagonalP(0)) + "\n";
    } else {
        for (int i = 0; i < nsub; ++i) t += "  P" + std::to_string(i + 1) + ": " + literal(forwardSeries(p, i)) + "\n";
    }
    t += "  z: " + literal(p.z) + "\n";
    if (jacobi) {
        t += "  X: " + literal(prev.X) + "\n";
        t += "  U: " + literal(prev.U) + "\n";
    }
    t += "blocks:\n" + stateBlocks(p);
    for (int i = 0; i < nsub; ++i) {
        DenseMatrix v(K + 1, p.M[index(i)]);
        formFeedforward(p, Y, i, v);
        t += "  - {name: v" + std::to_string(i + 1) + ", signal: " + literal(v) + "}\n";
    }
    if (jacobi) {
        t += "  - {name: x, signal: X}   # the previous pass's records\n";
        t += "  - {name: u, signal: U}\n";
    } else {
        std::string xs, us;
        for (int i = 0; i < nsub; ++i) {
            xs += (i ? ", " : "") + std::string("sub") + std::to_string(i + 1);
            us += (i ? ", " : "") + std::string("\"sub") + std::to_string(i + 1) + ":1\"";
        }
        t += "  - {name: x, mux: [" + xs + "]}\n";
        t += "  - {name: u, mux: [" + us + "]}\n";
    }
    t += "  - {name: z, signal: z}\n";
    t += "log: " + subsystemLog(nsub, "sub") + "\n";
    return t;
}

namespace {

std::string passName(int pass, const char* run)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "pass%03d_%s.yaml", pass, run);
    return buf;
}

// old = (1 - omega) old + omega fresh, in old's own buffer.
void relaxInto(DenseMatrix& old, const DenseMatrix& fresh, double omega)
{
    if (omega == 1.0) {
        old = fresh;
        return;
    }
    for (std::size_t k = 0; k < old.data.size(); ++k) old.data[k] = (1.0 - omega) * old.data[k] + omega * fresh.data[k];
}

// An omega that damps every eigenvalue mu with Re mu <= 0 and |mu| <= the growth seen
// (back out of the relaxation already in use): |1 - omega (1 - mu)| < 1 for all of them
// needs omega < 2 / (1 + |mu|^2); this takes half of that bound. For when no estimate
// of the spectrum could be made.
double suggestRelax(double growth, double omega)
{
    const double mu = (growth + std::fabs(1.0 - omega)) / omega;
    return 1.0 / (1.0 + mu * mu);
}

// Two significant digits, rounded down.
double twoDigitsDown(double s)
{
    if (!(s > 0)) return 0;
    const double scale = std::pow(10.0, std::floor(std::log10(s)) - 1.0);
    s = std::floor(s / scale) * scale;
    return s > 0 ? s : 1e-6;
}

constexpr std::size_t kWindow = 5;

// The largest change in window w of kWindow passes, counted back from the last pass.
double windowMax(const std::vector<double>& changes, std::size_t w)
{
    const std::size_t end = changes.size() - w * kWindow;
    double m = 0;
    for (std::size_t k = end - kWindow; k < end; ++k) m = std::fmax(m, changes[k]);
    return m;
}

// Below this relative change a pass's own rounding dominates: the records of a pass
// are sums of many products, each rounded.
constexpr double kRoundOffLevel = 1e-11;
// Passes without a new smallest change before a change at the round-off level counts
// as the end of the descent.
constexpr int kStallPasses = 20;
constexpr int kArnoldiSteps = 20;
// GMRES aims its estimate this far below the tolerance: the error is the residual
// times the norm of (I - M)^-1, so a residual just within the tolerance can leave the
// records further from the optimum than it.
constexpr double kKrylovTarget = 0.01;
constexpr std::size_t kLongestCycle = 10000;
// A start run grown beyond this many times the largest of x0 and z counts as blown up.
// From about 1e2 up, zero records already save passes; from far above this GMRES
// could not undo the growth at all (1e16 and more seen).
constexpr double kStartGrowth = 1e6;

double relativeChange(const DenseMatrix& fresh, const DenseMatrix& old)
{
    return maxAbsDifference(fresh, old) / std::fmax(1.0, maxAbs(fresh));
}

// Records as one vector (X, U, Lambda), each record scaled by its weight, and back.
struct Layout {
    int K = 0, n = 0, m = 0;
    double wX = 1, wU = 1, wL = 1;
    std::size_t size() const
    {
        return static_cast<std::size_t>(K + 1) * static_cast<std::size_t>(n + m) +
               static_cast<std::size_t>(K) * static_cast<std::size_t>(n);
    }
    void pack(const Records& r, std::vector<double>& v) const
    {
        v.resize(size());
        std::size_t k = 0;
        for (double e : r.X.data) v[k++] = wX * e;
        for (double e : r.U.data) v[k++] = wU * e;
        for (double e : r.Lambda.data) v[k++] = wL * e;
    }
    void unpack(const std::vector<double>& v, Records& r) const
    {
        std::size_t k = 0;
        for (double& e : r.X.data) e = v[k++] / wX;
        for (double& e : r.U.data) e = v[k++] / wU;
        for (double& e : r.Lambda.data) e = v[k++] / wL;
    }
};

double dot(const std::vector<double>& a, const std::vector<double>& b)
{
    double s = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
    return s;
}

double norm(const std::vector<double>& a)
{
    return std::sqrt(dot(a, a));
}

// |1 - W + W mu| at its largest over the Ritz values.
double relaxedRadius(const std::vector<double>& re, const std::vector<double>& im, double w)
{
    double r = 0;
    for (std::size_t k = 0; k < re.size(); ++k) r = std::fmax(r, std::hypot(1.0 - w + w * re[k], w * im[k]));
    return r;
}

class Iteration {
public:
    Iteration(const Problem& p, const Settings& s, const std::function<void(const PassReport&)>& onPass)
        : p_(p), s_(s), onPass_(onPass), runs_(p, s), weights_(costWeights(p))
    {
        writing_ = !s.writeModelsDir.empty();
        layout_.K = p.K;
        layout_.n = p.n();
        layout_.m = p.m();
    }

    Outcome run()
    {
        if (writing_) prepareModelsDir();
        current_ = runs_.start();
        if (writing_) write(0, "forward", startModelText(p_));
        outcome_.result = current_;
        outcome_.cost = cost(p_, weights_, current_.X, current_.U);
        report(PassReport{0, 0, 0, 0, outcome_.cost, 0, 0, false});
        return s_.method == Method::Passes ? plainPasses() : gmres();
    }

private:
    const Problem& p_;
    const Settings& s_;
    const std::function<void(const PassReport&)>& onPass_;
    PassModels runs_;
    CostWeights weights_;
    Layout layout_;
    bool writing_ = false;
    Records current_;
    Outcome outcome_;
    int pass_ = 0;
    std::unique_ptr<Problem> homogeneousProblem_;
    // The Krylov basis and the Hessenberg matrix's columns (column j holds rows 0 .. j+1),
    // kept from cycle to cycle: each vector is allocated once, for the longest cycle reached.
    std::vector<std::vector<double>> basis_;
    std::vector<std::vector<double>> hessenberg_;

    // Basis vector k, grown into the pool when no cycle reached it before.
    std::vector<double>& basisVector(std::size_t k)
    {
        while (basis_.size() <= k) basis_.emplace_back(layout_.size());
        return basis_[k];
    }

    // Column j of the Hessenberg matrix, zeroed.
    std::vector<double>& hessenbergColumn(std::size_t j)
    {
        while (hessenberg_.size() <= j) hessenberg_.emplace_back();
        hessenberg_[j].assign(j + 2, 0.0);
        return hessenberg_[j];
    }

    void report(const PassReport& r) const
    {
        if (onPass_) onPass_(r);
    }

    Records sized() const
    {
        return Records{DenseMatrix(p_.K + 1, p_.n()), DenseMatrix(p_.K + 1, p_.m()), DenseMatrix(p_.K, p_.n()),
                       DenseMatrix(p_.K, p_.m())};
    }

    void prepareModelsDir() const
    {
        const std::string& dir = s_.writeModelsDir;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            if (::mkdir(dir.c_str(), 0777) != 0) {
                throw std::runtime_error("cannot create '" + dir + "': " + std::strerror(errno));
            }
        } else if (!S_ISDIR(st.st_mode)) {
            throw std::runtime_error("'" + dir + "' is not a directory");
        }
    }

    void write(int pass, const char* run, const std::string& text) const
    {
        const std::string path = s_.writeModelsDir + "/" + passName(pass, run);
        OutputFile out(path, p_.inputFiles);
        if (std::fwrite(text.data(), 1, text.size(), out.stream()) != text.size()) {
            throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
        }
        if (const int err = out.commit()) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(err));
    }

    const Problem& modelProblem(bool homogeneous)
    {
        if (!homogeneous) return p_;
        if (!homogeneousProblem_) {
            homogeneousProblem_ = std::make_unique<Problem>(p_);
            std::fill(homogeneousProblem_->x0.begin(), homogeneousProblem_->x0.end(), 0.0);
            std::fill(homogeneousProblem_->z.data.begin(), homogeneousProblem_->z.data.end(), 0.0);
        }
        return *homogeneousProblem_;
    }

    // One pass from `from` into `out`, numbered and written as the next pass; a run for
    // the spectrum's estimate is neither.
    void pass(const Records& from, bool homogeneous, Records& out, bool forEstimate = false)
    {
        if (forEstimate) {
            runs_.pass(from, homogeneous, pass_, out);
            return;
        }
        ++pass_;
        runs_.pass(from, homogeneous, pass_, out);
        if (writing_) {
            const Problem& mp = modelProblem(homogeneous);
            write(pass_, "backward", backwardModelText(mp, from, pass_));
            write(pass_, "forward", forwardModelText(mp, s_, from, out.Y, pass_));
        }
    }

    // A real pass from current_; its report; true when converged.
    PassReport realPass(Records& fresh, double lastChange)
    {
        pass(current_, false, fresh);
        PassReport r;
        r.pass = pass_;
        r.changeX = maxAbsDifference(fresh.X, current_.X);
        r.changeU = maxAbsDifference(fresh.U, current_.U);
        r.changeLambda = maxAbsDifference(fresh.Lambda, current_.Lambda);
        r.cost = cost(p_, weights_, fresh.X, fresh.U);
        const double change = std::fmax(r.changeX, std::fmax(r.changeU, r.changeLambda));
        r.rate = lastChange > 0 ? change / lastChange : 0;
        r.residual = std::fmax(relativeChange(fresh.X, current_.X),
                               std::fmax(relativeChange(fresh.U, current_.U), relativeChange(fresh.Lambda, current_.Lambda)));
        report(r);
        outcome_.passes = pass_;
        outcome_.result = fresh;
        outcome_.cost = r.cost;
        outcome_.residual = r.residual;
        return r;
    }

    bool converged(const PassReport& r, const Records& fresh) const
    {
        const bool finite = std::isfinite(r.changeX) && std::isfinite(r.changeU) && std::isfinite(r.changeLambda);
        // Each record against its own size: lambda may be far larger than x.
        return finite && r.changeX <= s_.tolerance * std::fmax(1.0, maxAbs(fresh.X)) &&
               r.changeU <= s_.tolerance * std::fmax(1.0, maxAbs(fresh.U)) &&
               r.changeLambda <= s_.tolerance * std::fmax(1.0, maxAbs(fresh.Lambda));
    }

    void weighFrom(const Records& r)
    {
        layout_.wX = 1.0 / std::fmax(1.0, maxAbs(r.X));
        layout_.wU = 1.0 / std::fmax(1.0, maxAbs(r.U));
        layout_.wL = 1.0 / std::fmax(1.0, maxAbs(r.Lambda));
        if (!std::isfinite(layout_.wX) || !std::isfinite(layout_.wU) || !std::isfinite(layout_.wL)) {
            layout_.wX = layout_.wU = layout_.wL = 1.0;
        }
    }

    // M v for the linear part of the pass map, in the layout's scaled coordinates.
    void applyLinearPart(const std::vector<double>& v, std::vector<double>& out, Records& scratchIn, Records& scratchOut,
                         bool forEstimate = false)
    {
        layout_.unpack(v, scratchIn);
        pass(scratchIn, true, scratchOut, forEstimate);
        layout_.pack(scratchOut, out);
    }

    // A few Arnoldi steps on the linear part from `start`: its dominant eigenvalues.
    Spectrum estimate(std::vector<double> start)
    {
        Spectrum sp;
        const int steps = static_cast<int>(std::min<std::size_t>(kArnoldiSteps, layout_.size()));
        double beta = norm(start);
        if (!(beta > 0) || !std::isfinite(beta)) return sp;
        {
            std::vector<double>& v0 = basisVector(0);
            for (std::size_t k = 0; k < v0.size(); ++k) v0[k] = start[k] / beta;
        }
        DenseMatrix H(steps + 1, steps);
        Records in = sized(), out = sized();
        std::vector<double> w;
        int j = 0;
        for (; j < steps; ++j) {
            applyLinearPart(basis_[index(j)], w, in, out, true);
            ++sp.steps;
            for (int twice = 0; twice < 2; ++twice) {
                for (int i = 0; i <= j; ++i) {
                    const std::vector<double>& vi = basis_[index(i)];
                    const double h = dot(w, vi);
                    H.at(i, j) += h;
                    for (std::size_t k = 0; k < w.size(); ++k) w[k] -= h * vi[k];
                }
            }
            const double h = norm(w);
            if (!std::isfinite(h)) return sp;
            H.at(j + 1, j) = h;
            if (h <= 1e-14 * std::fabs(H.at(0, 0)) || h == 0) {
                ++j;
                break;
            }
            std::vector<double>& next = basisVector(index(j + 1));
            for (std::size_t k = 0; k < w.size(); ++k) next[k] = w[k] / h;
        }
        DenseMatrix square(j, j);
        for (int c = 0; c < j; ++c) {
            for (int r = 0; r < j; ++r) square.at(r, c) = H.at(r, c);
        }
        std::vector<double> re, im;
        if (!eigenvalues(square, re, im)) return sp;
        sp.known = true;
        sp.maxReal = -INFINITY;
        for (std::size_t k = 0; k < re.size(); ++k) {
            sp.rho = std::fmax(sp.rho, std::hypot(re[k], im[k]));
            sp.maxReal = std::fmax(sp.maxReal, re[k]);
        }
        sp.relaxedRho = relaxedRadius(re, im, s_.relax);
        sp.relaxable = sp.maxReal < 1.0;
        if (sp.relaxable) {
            sp.bestRho = INFINITY;
            for (int k = 1; k <= 1000; ++k) {
                const double omega = k / 1000.0;
                const double r = relaxedRadius(re, im, omega);
                if (r < sp.bestRho) {
                    sp.bestRho = r;
                    sp.bestRelax = omega;
                }
            }
            sp.relaxable = sp.bestRho < 1.0;
        }
        return sp;
    }

    Spectrum estimateFromChange(const Records& fresh, const Records& old)
    {
        Records d = sized();
        d.X = subtract(fresh.X, old.X);
        d.U = subtract(fresh.U, old.U);
        d.Lambda = subtract(fresh.Lambda, old.Lambda);
        std::vector<double> v;
        layout_.pack(d, v);
        return estimate(v);
    }

    void announceEstimate(const Records& fresh)
    {
        if (!s_.onEstimate) return;
        weighFrom(fresh);
        s_.onEstimate(estimateFromChange(fresh, current_));
    }

    Outcome plainPasses()
    {
        std::vector<double> changes;
        double best = INFINITY, bestResidual = INFINITY;
        int grown = 0, sinceBest = 0;
        bool estimated = false;
        Records fresh = sized();
        for (int k = 1; k <= s_.passes; ++k) {
            const PassReport r = realPass(fresh, changes.empty() ? 0 : changes.back());
            if (k == 1) announceEstimate(fresh);
            if (converged(r, fresh)) {
                outcome_.status = Outcome::Status::Converged;
                return outcome_;
            }
            const double change = std::fmax(r.changeX, std::fmax(r.changeU, r.changeLambda));
            const bool finite = std::isfinite(change);
            if (r.residual < bestResidual) {
                bestResidual = r.residual;
                sinceBest = 0;
            } else {
                ++sinceBest;
            }
            if (finite && sinceBest >= kStallPasses && bestResidual <= kRoundOffLevel) {
                outcome_.status = Outcome::Status::RoundOff;
                return outcome_;
            }
            grown = !changes.empty() && change > changes.back() ? grown + 1 : 0;
            best = std::fmin(best, change);
            changes.push_back(change);
            // Grown in each of the last passes, or (the change may oscillate) its largest
            // value in each of the last three windows of passes above the window before.
            const bool steady = grown >= 4 && change > changes.front();
            const bool windows = changes.size() >= 3 * kWindow && windowMax(changes, 0) > windowMax(changes, 1) &&
                                 windowMax(changes, 1) > windowMax(changes, 2) && change > changes.front();
            const bool runaway = !finite || change > 1e8 * std::fmax(best, 1e-300);
            if (runaway || ((steady || windows) && !estimated)) {
                // Growth alone also comes with a converging iteration (transient growth of a
                // non-normal map): the spectrum decides.
                Spectrum sp;
                if (finite) {
                    weighFrom(fresh);
                    sp = estimateFromChange(fresh, current_);
                    estimated = true;
                }
                if (!sp.known || sp.relaxedRho >= 1.0) {
                    diverging(changes, windows, finite, sp);
                    return outcome_;
                }
            }
            relaxInto(current_.X, fresh.X, s_.relax);
            relaxInto(current_.U, fresh.U, s_.relax);
            relaxInto(current_.Lambda, fresh.Lambda, s_.relax);
        }
        outcome_.status = Outcome::Status::PassLimit;
        return outcome_;
    }

    void diverging(const std::vector<double>& changes, bool windows, bool finite, const Spectrum& sp)
    {
        const double change = changes.back();
        // The growth per pass over the last few passes.
        const std::size_t span = windows ? 2 * kWindow : std::min<std::size_t>(4, changes.size() - 1);
        double growth = 2.0;
        const double from = windows ? windowMax(changes, 2) : changes[changes.size() - 1 - span];
        const double to = windows ? windowMax(changes, 0) : change;
        if (finite && span > 0 && from > 0) growth = std::pow(to / from, 1.0 / static_cast<double>(span));
        if (!(growth > 1.0) || !std::isfinite(growth)) growth = 2.0;
        outcome_.status = Outcome::Status::Diverging;
        outcome_.rate = growth;
        outcome_.spectrum = sp;
        if (!sp.known) {
            outcome_.suggestedRelax = twoDigitsDown(suggestRelax(growth, s_.relax));
        } else if (sp.relaxable) {
            outcome_.suggestedRelax = twoDigitsDown(sp.bestRelax);
        }
    }

    // Restarted GMRES on (I - M) r = c, c the pass map's constant part: every Krylov step
    // is a run of the linear part, every restart a real pass whose change is the true
    // residual, and the last real pass gives the result.
    Outcome gmres()
    {
        Records fresh = sized(), in = sized(), out = sized();
        std::vector<double> r0, g, w;
        double lastChange = 0, lastResidual = INFINITY, bestChange = INFINITY;
        // Whether the last cycle's estimate reached its aim: only then does a true
        // change that did not fall show the round-off of a pass.
        bool first = true, solved = false;
        int stalled = 0, restart = s_.restart;
        if (startBlewUp()) current_ = sized();
        for (;;) {
            const PassReport rep = realPass(fresh, lastChange);
            const double change = std::fmax(rep.changeX, std::fmax(rep.changeU, rep.changeLambda));
            if (first) announceEstimate(fresh);
            // Each cycle weighs the records by their size now: they may shrink by orders
            // of magnitude from the start.
            weighFrom(fresh);
            if (converged(rep, fresh)) {
                outcome_.status = Outcome::Status::Converged;
                return outcome_;
            }
            if (!std::isfinite(rep.residual)) {
                outcome_.status = Outcome::Status::Stalled;
                return outcome_;
            }
            // Progress is judged on the change itself: its size relative to the records says
            // nothing while the records shrink with it (from a start that blew up).
            stalled = change > 0.5 * bestChange ? stalled + 1 : 0;
            if (!first && solved && stalled >= 1 && std::fmin(rep.residual, lastResidual) <= kRoundOffLevel) {
                outcome_.status = Outcome::Status::RoundOff;
                return outcome_;
            }
            if (pass_ >= s_.passes) {
                outcome_.status = Outcome::Status::PassLimit;
                return outcome_;
            }
            // Cycles that ran out of steps short of their aim only show that they were too
            // short, while they can still grow.
            if (stalled >= 3 && (solved || longestCycle() <= restart)) {
                outcome_.status = Outcome::Status::Stalled;
                return outcome_;
            }
            first = false;
            lastChange = std::fmax(rep.changeX, std::fmax(rep.changeU, rep.changeLambda));
            lastResidual = std::fmin(lastResidual, rep.residual);
            bestChange = std::fmin(bestChange, change);
            // A cycle too short to pass the outlying eigenvalues makes no headway at all.
            if (stalled >= 1) restart = std::min(2 * restart, std::max(restart, longestCycle()));
            const int steps = std::min({restart, s_.passes - pass_ - 1, basisLimit()});
            if (steps <= 0) {
                // No room for a Krylov step and the pass after it: a plain pass.
                current_ = fresh;
                solved = false;
                continue;
            }
            layout_.pack(current_, r0);
            layout_.pack(fresh, g);
            for (std::size_t k = 0; k < g.size(); ++k) g[k] -= r0[k];  // c - (I - M) r0
            solved = krylovCycle(g, steps, r0, in, out, w);
            layout_.unpack(r0, current_);
        }
    }

    // The start run is the plant under the local gains; when those do not hold the
    // coupled plant it grows far beyond what drives it, and GMRES would first have to
    // undo that growth. Zero records are then the better first iterate.
    bool startBlewUp() const
    {
        double drive = maxAbs(p_.z);
        for (double v : p_.x0) drive = std::fmax(drive, std::fabs(v));
        const double size = maxAbs(current_.X);
        return !std::isfinite(size) || size > kStartGrowth * drive;
    }

    // The longest a doubled cycle may get: no longer than the unknowns are many (a
    // longer one gains nothing), than the budget holds or than --restart allows.
    int longestCycle() const
    {
        return std::min(basisLimit(), static_cast<int>(std::min<std::size_t>(layout_.size(), kLongestCycle)));
    }

    // Krylov vectors that fit the element budget beside what the passes hold.
    int basisLimit() const
    {
        const long long room = kDefaultMaxElements - passElements(p_);
        const long long vectors = room / static_cast<long long>(layout_.size()) - 1;
        return static_cast<int>(std::clamp<long long>(vectors, 1, 1000000));
    }

    // Up to `steps` Arnoldi steps from the residual `res`; r0 += V y. True when the
    // estimate reached its aim (or the space closed): the cycle did all it could.
    bool krylovCycle(const std::vector<double>& res, int steps, std::vector<double>& r0, Records& in, Records& out,
                     std::vector<double>& w)
    {
        const double beta = norm(res);
        if (!(beta > 0)) return true;
        bool solved = false;
        {
            std::vector<double>& v0 = basisVector(0);
            for (std::size_t k = 0; k < v0.size(); ++k) v0[k] = res[k] / beta;
        }
        std::vector<double> cs(index(steps)), sn(index(steps)), gv(index(steps + 1), 0.0);
        gv[0] = beta;
        int j = 0;
        while (j < steps) {
            const std::vector<double>& vj = basis_[index(j)];
            applyLinearPart(vj, w, in, out);
            for (std::size_t k = 0; k < w.size(); ++k) w[k] = vj[k] - w[k];
            std::vector<double>& H = hessenbergColumn(index(j));
            for (int twice = 0; twice < 2; ++twice) {
                for (int i = 0; i <= j; ++i) {
                    const std::vector<double>& vi = basis_[index(i)];
                    const double h = dot(w, vi);
                    H[index(i)] += h;
                    for (std::size_t k = 0; k < w.size(); ++k) w[k] -= h * vi[k];
                }
            }
            const double h = norm(w);
            H[index(j + 1)] = h;
            for (int i = 0; i < j; ++i) {
                const double a = H[index(i)], b = H[index(i + 1)];
                H[index(i)] = cs[index(i)] * a + sn[index(i)] * b;
                H[index(i + 1)] = -sn[index(i)] * a + cs[index(i)] * b;
            }
            const double d = std::hypot(H[index(j)], H[index(j + 1)]);
            cs[index(j)] = d > 0 ? H[index(j)] / d : 1.0;
            sn[index(j)] = d > 0 ? H[index(j + 1)] / d : 0.0;
            H[index(j)] = d;
            H[index(j + 1)] = 0.0;
            gv[index(j + 1)] = -sn[index(j)] * gv[index(j)];
            gv[index(j)] = cs[index(j)] * gv[index(j)];
            ++j;
            PassReport r;
            r.pass = pass_;
            r.changeX = r.changeU = r.changeLambda = r.cost = r.rate = NAN;
            r.krylovStep = true;
            // A weighted 2-norm bounds the largest weighted element.
            r.residual = std::fabs(gv[index(j)]);
            report(r);
            if (!(h > 0) || !std::isfinite(h) || r.residual <= kKrylovTarget * s_.tolerance) {
                solved = h == 0 || r.residual <= kKrylovTarget * s_.tolerance;
                break;
            }
            std::vector<double>& next = basisVector(index(j));
            for (std::size_t k = 0; k < w.size(); ++k) next[k] = w[k] / h;
        }
        std::vector<double> y(index(j), 0.0);
        for (int i = j - 1; i >= 0; --i) {
            double s = gv[index(i)];
            for (int c = i + 1; c < j; ++c) s -= hessenberg_[index(c)][index(i)] * y[index(c)];
            const double hii = hessenberg_[index(i)][index(i)];
            y[index(i)] = hii != 0 ? s / hii : 0.0;
        }
        for (int i = 0; i < j; ++i) {
            const std::vector<double>& vi = basis_[index(i)];
            for (std::size_t k = 0; k < r0.size(); ++k) r0[k] += y[index(i)] * vi[k];
        }
        return solved;
    }
};

}  // namespace

Outcome coordinate(const Problem& p, const Settings& settings, const std::function<void(const PassReport&)>& onPass)
{
    Iteration iteration(p, settings, onPass);
    return iteration.run();
}

Settings problemSettings(const Problem& problem)
{
    Settings settings;
    if (problem.passes) settings.passes = *problem.passes;
    if (problem.tolerance) settings.tolerance = *problem.tolerance;
    if (problem.relax) settings.relax = *problem.relax;
    if (problem.forward) settings.forward = *problem.forward;
    if (problem.plainPasses) settings.method = *problem.plainPasses ? Method::Passes : Method::Gmres;
    if (problem.relax && !problem.plainPasses) settings.method = Method::Passes;
    return settings;
}

}  // namespace blocksim::coord
