#include "coord/coordination.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "coord/centralised.h"
#include "coord/dense.h"
#include "engine/simulation.h"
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

// A and B with their diagonal blocks zeroed.
DenseMatrix offDiagonal(const Problem& p, const DenseMatrix& X, bool controlColumns)
{
    DenseMatrix out = X;
    for (int i = 0; i < p.subsystems(); ++i) {
        const int r0 = p.stateOffset[index(i)];
        const int c0 = controlColumns ? p.controlOffset[index(i)] : p.stateOffset[index(i)];
        const int cols = controlColumns ? p.M[index(i)] : p.N[index(i)];
        setBlock(out, r0, c0, DenseMatrix(p.N[index(i)], cols));
    }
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

// The state blocks' series: hit k reads P_i,k+1 at columns 2k; hit K (logged for x(K))
// reads P_i,K again.
DenseMatrix forwardSeries(const Problem& p, int i)
{
    const auto& s = p.series[index(i)];
    const int Ni = p.N[index(i)];
    DenseMatrix laid = layoutSeriesForward(s);
    DenseMatrix out(Ni, 2 * (p.K + 1));
    setBlock(out, 0, 0, laid);
    setBlock(out, 0, 2 * p.K, s[index(p.K)]);
    return out;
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
    const DenseMatrix AoffT = transpose(offDiagonal(p, p.A, false));
    const DenseMatrix BoffT = transpose(offDiagonal(p, p.B, true));

    // Terminal conditions ((F - P_d(K)) X(K))_i: only F's off-diagonal blocks remain.
    const DenseMatrix FmP = subtract(p.F, p.blockDiagonalP(tv ? K : 0));
    DenseMatrix terminal(n, 1);
    for (int r = 0; r < n; ++r) {
        double s = 0.0;
        for (int c = 0; c < n; ++c) s += FmP.at(r, c) * prev.X.at(K, c);
        terminal.at(r, 0) = s;
    }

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
        DenseMatrix eGain(n, 2 * n), gGain(m, 2 * n);
        const DenseMatrix Pd = p.blockDiagonalP(0);
        setBlock(eGain, 0, 0, multiply(AoffT, Pd));
        setBlock(eGain, 0, n, AoffT);
        setBlock(gGain, 0, 0, multiply(BoffT, Pd));
        setBlock(gGain, 0, n, BoffT);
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
        for (int tau = 0; tau < K; ++tau) {
            const DenseMatrix Pd = p.blockDiagonalP(K - tau);
            for (int r = 0; r < n; ++r) {
                double s = 0.0;
                for (int c = 0; c < n; ++c) s += Pd.at(r, c) * prev.X.at(K - tau, c);
                costate.at(tau, r) = s + prev.Lambda.at(tau, r);
            }
        }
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
        const int Mi = p.M[index(i)], co = p.controlOffset[index(i)];
        DenseMatrix v(K + 1, Mi);
        for (int k = 0; k < K; ++k) {
            for (int c = 0; c < Mi; ++c) v.at(k, c) = Y.at(K - 1 - k, co + c);
        }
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

// Runs model text through the loader and the engine; returns the logged rows, one
// matrix row per hit.
DenseMatrix runModelText(const std::string& text, const std::string& name, const Settings& settings, int width)
{
    Model model = parseModel(text, name, "");
    SimulationOptions options;
    options.sfunctionPath = settings.sfunctionPath;
    Simulation sim(std::move(model), options);
    DenseMatrix rows(static_cast<int>(sim.hitCount()), width);
    try {
        sim.size();
        sim.connect();
        sim.initialize();
        int hit = 0;
        sim.runHits(sim.hitCount(), [&](double, const std::vector<const double*>& values) {
            for (int c = 0; c < width; ++c) rows.at(hit, c) = *values[index(c)];
            ++hit;
        });
        sim.terminate();
    } catch (const RunError& e) {
        sim.terminate();
        throw RunError(name + ": " + e.what());
    } catch (const InputError& e) {
        sim.terminate();
        throw InputError(name + ": " + e.what());
    }
    return rows;
}

void writeText(const std::string& dir, const std::string& file, const std::string& text)
{
    const std::string path = dir + "/" + file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
}

std::string passName(int pass, const char* run)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "pass%03d_%s.yaml", pass, run);
    return buf;
}

void splitForward(const Problem& p, const DenseMatrix& rows, Records& r)
{
    const int n = p.n(), m = p.m();
    r.X = block(rows, 0, 0, rows.rows, n);
    r.U = block(rows, 0, n, rows.rows, m);
}

void splitBackward(const Problem& p, const DenseMatrix& rows, Records& r)
{
    const int n = p.n(), m = p.m();
    r.Lambda = block(rows, 0, 0, rows.rows, n);
    r.Y = block(rows, 0, n, rows.rows, m);
}

DenseMatrix relaxed(const DenseMatrix& old, const DenseMatrix& fresh, double omega)
{
    if (omega == 1.0) return fresh;
    DenseMatrix out = fresh;
    for (std::size_t k = 0; k < out.data.size(); ++k) out.data[k] = (1.0 - omega) * old.data[k] + omega * fresh.data[k];
    return out;
}

// An omega that damps every eigenvalue mu with Re mu <= 0 and |mu| <= the growth seen
// (back out of the relaxation already in use): |1 - omega (1 - mu)| < 1 for all of them
// needs omega < 2 / (1 + |mu|^2); this takes half of that bound.
double suggestRelax(double growth, double omega)
{
    const double mu = (growth + std::fabs(1.0 - omega)) / omega;
    double s = 1.0 / (1.0 + mu * mu);
    // Two significant digits, rounded down.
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

}  // namespace

Outcome coordinate(const Problem& p, const Settings& settings, const std::function<void(const PassReport&)>& onPass)
{
    const int n = p.n(), m = p.m();
    const bool writing = !settings.writeModelsDir.empty();
    if (writing) {
        struct stat st {};
        if (::stat(settings.writeModelsDir.c_str(), &st) != 0) {
            if (::mkdir(settings.writeModelsDir.c_str(), 0777) != 0) {
                throw std::runtime_error("cannot create '" + settings.writeModelsDir + "': " + std::strerror(errno));
            }
        } else if (!S_ISDIR(st.st_mode)) {
            throw std::runtime_error("'" + settings.writeModelsDir + "' is not a directory");
        }
    }

    Records current;
    {
        const std::string text = startModelText(p);
        const std::string file = passName(0, "forward");
        if (writing) writeText(settings.writeModelsDir, file, text);
        splitForward(p, runModelText(text, "start (" + file + ")", settings, n + m), current);
    }
    current.Lambda = DenseMatrix(p.K, n);
    current.Y = DenseMatrix(p.K, m);
    Outcome outcome;
    outcome.result = current;
    outcome.cost = cost(p, current.X, current.U);
    if (onPass) onPass(PassReport{0, 0, 0, 0, outcome.cost, 0});

    std::vector<double> changes;
    double best = INFINITY;
    int grown = 0;
    for (int pass = 1; pass <= settings.passes; ++pass) {
        Records fresh;
        const std::string backText = backwardModelText(p, current, pass);
        const std::string backFile = passName(pass, "backward");
        if (writing) writeText(settings.writeModelsDir, backFile, backText);
        splitBackward(
            p, runModelText(backText, "pass " + std::to_string(pass) + " (" + backFile + ")", settings, n + m), fresh);
        const std::string foreText = forwardModelText(p, settings, current, fresh.Y, pass);
        const std::string foreFile = passName(pass, "forward");
        if (writing) writeText(settings.writeModelsDir, foreFile, foreText);
        splitForward(p, runModelText(foreText, "pass " + std::to_string(pass) + " (" + foreFile + ")", settings, n + m),
                     fresh);

        PassReport report;
        report.pass = pass;
        report.changeX = maxAbsDifference(fresh.X, current.X);
        report.changeU = maxAbsDifference(fresh.U, current.U);
        report.changeLambda = maxAbsDifference(fresh.Lambda, current.Lambda);
        const double change = std::fmax(report.changeX, std::fmax(report.changeU, report.changeLambda));
        const bool finite =
            std::isfinite(report.changeX) && std::isfinite(report.changeU) && std::isfinite(report.changeLambda);
        report.cost = cost(p, fresh.X, fresh.U);
        report.rate = !changes.empty() && changes.back() > 0 ? change / changes.back() : 0;
        if (onPass) onPass(report);

        outcome.passes = pass;
        outcome.result = fresh;
        outcome.cost = report.cost;
        // Each record against its own size: lambda may be far larger than x.
        const bool small = report.changeX <= settings.tolerance * std::fmax(1.0, maxAbs(fresh.X)) &&
                           report.changeU <= settings.tolerance * std::fmax(1.0, maxAbs(fresh.U)) &&
                           report.changeLambda <= settings.tolerance * std::fmax(1.0, maxAbs(fresh.Lambda));
        if (finite && small) {
            outcome.status = Outcome::Status::Converged;
            return outcome;
        }
        grown = !changes.empty() && change > changes.back() ? grown + 1 : 0;
        best = std::fmin(best, change);
        changes.push_back(change);
        // Grown in each of the last passes, or (the change may oscillate) its largest
        // value in each of the last three windows of passes above the window before.
        const bool steady = grown >= 4 && change > changes.front();
        const bool windows = changes.size() >= 3 * kWindow && windowMax(changes, 0) > windowMax(changes, 1) &&
                             windowMax(changes, 1) > windowMax(changes, 2) && change > changes.front();
        const bool diverging = !finite || steady || windows || change > 1e8 * std::fmax(best, 1e-300);
        if (diverging) {
            // The growth per pass over the last few passes.
            const std::size_t span = windows ? 2 * kWindow : std::min<std::size_t>(4, changes.size() - 1);
            double growth = 2.0;
            const double from = windows ? windowMax(changes, 2) : changes[changes.size() - 1 - span];
            const double to = windows ? windowMax(changes, 0) : change;
            if (finite && span > 0 && from > 0) growth = std::pow(to / from, 1.0 / static_cast<double>(span));
            if (!(growth > 1.0) || !std::isfinite(growth)) growth = 2.0;
            outcome.status = Outcome::Status::Diverging;
            outcome.rate = growth;
            outcome.suggestedRelax = suggestRelax(growth, settings.relax);
            return outcome;
        }
        current.X = relaxed(current.X, fresh.X, settings.relax);
        current.U = relaxed(current.U, fresh.U, settings.relax);
        current.Lambda = relaxed(current.Lambda, fresh.Lambda, settings.relax);
    }
    outcome.status = Outcome::Status::PassLimit;
    return outcome;
}

}  // namespace blocksim::coord
