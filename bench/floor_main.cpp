// blocksim_floor: the floor network as a program of its own, for timing it
// against `blocksim run` process against process (whole_process.sh).
//
//   blocksim_floor model KIND NSUB SAMPLES     the network as a model file, on stdout
//   blocksim_floor run KIND NSUB HITS SAMPLES [--csv]
//
// `run` makes hits at t = 0 .. HITS-1 as a model run does (no resets) and
// prints a checksum of the final states; with --csv it prints instead what
// `blocksim run` writes for the model with `log: [x, u]`. SAMPLES sets the
// length of the time-varying blocks' P series (at least HITS), and must be
// the same in both commands.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/floor_network.h"

namespace blocksim::bench {
namespace {

// The shortest of %.15g, %.16g, %.17g that reads back to the same double.
std::string number(double v)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char buf[40];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// %.17g as the CSV writer prints, with its names for non-finite values.
void csvNumber(std::string& out, double v)
{
    if (std::isnan(v)) out += "NaN";
    else if (std::isinf(v)) out += v > 0 ? "Inf" : "-Inf";
    else {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        out += buf;
    }
}

void writeMatrix(std::FILE* f, const char* name, const DenseMatrix& X)
{
    std::fprintf(f, "  %s: |\n    [", name);
    for (std::int32_t r = 0; r < X.rows; ++r) {
        if (r != 0) std::fputs("\n     ", f);
        for (std::int32_t c = 0; c < X.cols; ++c) {
            if (c != 0) std::fputc(' ', f);
            std::fputs(number(X.at(r, c)).c_str(), f);
        }
    }
    std::fputs("]\n", f);
}

DenseMatrix column(const double* v, std::size_t count)
{
    DenseMatrix X(static_cast<std::int32_t>(count), 1);
    X.data.assign(v, v + count);
    return X;
}

std::string rowLiteral(const std::vector<double>& v)
{
    std::string s = "\"[";
    for (std::size_t k = 0; k < v.size(); ++k) {
        if (k != 0) s += ' ';
        s += number(v[k]);
    }
    return s + "]\"";
}

// The bench network as `blocksim run` reads it: the blocks named b1 .., the
// buses x and u of their outputs, the extra and the optional inputs on.
void writeModel(BlockKind kind, const CoupledSystem& s)
{
    std::FILE* f = stdout;
    const bool adjoint = isAdjoint(kind);
    const bool tv = isTimeVarying(kind);
    std::fprintf(f, "# %s bench network: nsub %d, N_i %d, M_i %d (written by blocksim_floor)\n", sfunctionName(kind),
                 s.nsub, s.Ni, s.Mi);
    std::fprintf(f, "stop_time: %d\nworkspace:\n", s.samples - 1);
    writeMatrix(f, "A", s.A);
    writeMatrix(f, "B", s.B);
    if (!tv) writeMatrix(f, "P", s.P);
    for (std::int32_t i = 0; tv && i < s.nsub; ++i)
        writeMatrix(f, ("P" + std::to_string(i + 1)).c_str(), s.Ptv[static_cast<std::size_t>(i)]);
    writeMatrix(f, "R", s.R);
    if (adjoint) {
        writeMatrix(f, "Q1x", s.Q1x);
        writeMatrix(f, "Q2x", s.Q2x);
        writeMatrix(f, "Q2u", s.Q2u);
    } else {
        writeMatrix(f, "Q2ui", s.Q2ui);
    }
    writeMatrix(f, "N", s.Nvec);
    writeMatrix(f, "M", s.Mvec);
    writeMatrix(f, "D", column(s.dIn.data(), s.dIn.size()));
    if (adjoint) {
        writeMatrix(f, "E", column(s.eIn.data(), s.eIn.size()));
        writeMatrix(f, "XIN", column(s.xIn.data(), s.xIn.size()));
        writeMatrix(f, "GIN", column(s.gIn.data(), s.gIn.size()));
        writeMatrix(f, "UIN", column(s.uIn.data(), s.uIn.size()));
    }
    std::fputs("blocks:\n", f);
    const auto Ni = static_cast<std::size_t>(s.Ni);
    const auto Mi = static_cast<std::size_t>(s.Mi);
    for (std::int32_t i = 0; i < s.nsub; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const std::string P = tv ? "P" + std::to_string(i + 1) : "P";
        const std::string x0 = rowLiteral(s.initial[k]);
        std::fprintf(f, "  - name: b%d\n    sfunction: %s\n", i + 1, sfunctionName(kind));
        if (adjoint) {
            std::fprintf(f, "    parameters: [A, B, %s, R, Q1x, Q2x, Q2u, N, M, %d, %s, %d, 1]\n", P.c_str(), i + 1,
                         x0.c_str(), kOptionalInputs);
            std::fprintf(f, "    inputs: [e, xin, g, uin, d, o%d]\n", i + 1);
        } else {
            std::fprintf(f, "    parameters: [A, B, %s, R, Q2ui, N, M, %d, %s, %d, 1]\n", P.c_str(), i + 1, x0.c_str(),
                         kOptionalInputs);
            std::fprintf(f, "    inputs: [v%d, x, u, d, o%d]\n", i + 1, i + 1);
            const std::vector<double> v(s.vIn.begin() + static_cast<std::ptrdiff_t>(k * Mi),
                                        s.vIn.begin() + static_cast<std::ptrdiff_t>((k + 1) * Mi));
            std::fprintf(f, "  - {name: v%d, constant: %s}\n", i + 1, rowLiteral(v).c_str());
        }
        const std::vector<double> o(s.optIn.begin() + static_cast<std::ptrdiff_t>(k * Ni),
                                    s.optIn.begin() + static_cast<std::ptrdiff_t>((k + 1) * Ni));
        std::fprintf(f, "  - {name: o%d, constant: %s}\n", i + 1, rowLiteral(o).c_str());
    }
    std::fputs("  - {name: d, constant: D}\n", f);
    if (adjoint) {
        std::fputs("  - {name: e, constant: E}\n  - {name: xin, constant: XIN}\n", f);
        std::fputs("  - {name: g, constant: GIN}\n  - {name: uin, constant: UIN}\n", f);
    } else {
        std::fputs("  - {name: x, mux: [", f);
        for (std::int32_t i = 0; i < s.nsub; ++i) std::fprintf(f, "%sb%d", i ? ", " : "", i + 1);
        std::fputs("]}\n  - {name: u, mux: [", f);
        for (std::int32_t i = 0; i < s.nsub; ++i) std::fprintf(f, "%s\"b%d:1\"", i ? ", " : "", i + 1);
        std::fputs("]}\n", f);
    }
    std::fputs("log: []\n", f);
}

// Rows as `blocksim run` writes them for `log: [x, u]`, x and u the buses of
// every block's output ports 0 and 1: taken after the outputs, before the update.
void csvRow(std::string& out, const FloorNetwork& net, const CoupledSystem& s, std::int64_t h)
{
    csvNumber(out, static_cast<double>(h));
    for (int port = 0; port < 2; ++port)
        for (std::int32_t i = 0; i < s.nsub; ++i)
            for (double v : net.output(i, port)) {
                out += ',';
                csvNumber(out, v);
            }
    out += '\n';
}

int run(BlockKind kind, const CoupledSystem& s, std::int64_t hits, bool csv)
{
    auto net = makeFloorNetwork(kind, s);
    std::string out;
    for (std::int64_t h = 0; h < hits; ++h) {
        net->hit(static_cast<double>(h));
        if (csv) {
            csvRow(out, *net, s, h);
            if (out.size() > (1u << 20)) {
                std::fputs(out.c_str(), stdout);
                out.clear();
            }
        }
    }
    if (csv) {
        std::fputs(out.c_str(), stdout);
        return 0;
    }
    double sum = 0.0;
    for (std::int32_t i = 0; i < s.nsub; ++i)
        for (double v : net->states(i)) sum += v;
    std::printf("%.17g\n", sum);
    return 0;
}

bool kindNamed(const char* name, BlockKind* kind)
{
    for (BlockKind k : {BlockKind::State, BlockKind::StateTv, BlockKind::Adjoint, BlockKind::AdjointTv}) {
        if (std::strcmp(name, sfunctionName(k)) == 0) {
            *kind = k;
            return true;
        }
    }
    return false;
}

int usage()
{
    std::fputs("usage: blocksim_floor model KIND NSUB SAMPLES\n"
               "       blocksim_floor run KIND NSUB HITS SAMPLES [--csv]\n"
               "KIND: stateblock, stateblockTv, adjblock, adjblockTv\n",
               stderr);
    return 2;
}

}  // namespace
}  // namespace blocksim::bench

int main(int argc, char** argv)
{
    using namespace blocksim::bench;
    if (argc < 5) return usage();
    const std::string command = argv[1];
    BlockKind kind{};
    if (!kindNamed(argv[2], &kind)) return usage();
    const long nsub = std::strtol(argv[3], nullptr, 10);
    if (nsub < 1 || nsub > 1024) return usage();
    try {
        if (command == "model" && argc == 5) {
            const long samples = std::strtol(argv[4], nullptr, 10);
            if (samples < 1) return usage();
            writeModel(kind, makeSystem(kind, static_cast<std::int32_t>(nsub), 8, 4, 20240601u,
                                        static_cast<std::int32_t>(samples)));
            return 0;
        }
        if (command == "run" && (argc == 6 || (argc == 7 && std::strcmp(argv[6], "--csv") == 0))) {
            const long long hits = std::strtoll(argv[4], nullptr, 10);
            const long samples = std::strtol(argv[5], nullptr, 10);
            if (hits < 1 || samples < 1 || (isTimeVarying(kind) && hits > samples)) return usage();
            const CoupledSystem s =
                makeSystem(kind, static_cast<std::int32_t>(nsub), 8, 4, 20240601u, static_cast<std::int32_t>(samples));
            return run(kind, s, hits, argc == 7);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "blocksim_floor: %s\n", e.what());
        return 1;
    }
    return usage();
}
