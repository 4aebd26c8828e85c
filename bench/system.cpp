/*
 * Builds a reproducible random test system and hands it out as each block's parameter list.
 * makeSystem draws everything from one seeded generator, so the order of its loops and helper
 * calls fixes every value: adding, dropping or moving a draw changes the later ones.
 * blockParameters then only copies from that system, and its kind must agree with makeSystem's on
 * time variation, because just one of P and Ptv is filled.
 */
#include "bench/system.h"

#include <cmath>
#include <random>

#include "riccati/riccati.h"

namespace blocksim::bench {

const char* sfunctionName(BlockKind kind)
{
    switch (kind) {
        case BlockKind::State:
            return "stateblock";
        case BlockKind::StateTv:
            return "stateblockTv";
        case BlockKind::Adjoint:
            return "adjblock";
        case BlockKind::AdjointTv:
            return "adjblockTv";
    }
    return "";
}

bool isTimeVarying(BlockKind kind)
{
    return kind == BlockKind::StateTv || kind == BlockKind::AdjointTv;
}

bool isAdjoint(BlockKind kind)
{
    return kind == BlockKind::Adjoint || kind == BlockKind::AdjointTv;
}

namespace {

DenseMatrix symmetricCoupling(std::int32_t n, std::int32_t blockSize, double scale, std::mt19937_64& rng,
                              double diagonal)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    DenseMatrix X(n, n, 0.0);
    for (std::int32_t c = 0; c < n; ++c) {
        for (std::int32_t r = 0; r < c; ++r) {
            // Pairs inside one diagonal block stay zero and use no draw: with blockSize 4, (3, 4)
            // joins blocks 0 and 1 and is drawn, (4, 7) is skipped.
            if (r / blockSize == c / blockSize) continue;
            const double v = scale * u(rng);
            X.at(r, c) = v;
            X.at(c, r) = v;
        }
        X.at(c, c) = diagonal;
    }
    return X;
}

// A Hankel series g(r + c): every window at an even column offset is
// symmetric, and a sum of decaying exponentials keeps it positive semidefinite.
DenseMatrix hankelSeries(std::int32_t Ni, std::int32_t subsystem, std::int32_t samples)
{
    // The last window a hit can take, at column 2 * (samples - 1), must fit: for 1000 samples and
    // Ni 8 it spans columns 1998 to 2005 of 2008.
    DenseMatrix S(Ni, 2 * samples + Ni, 0.0);
    // g depends on r + c alone: formed once per diagonal.
    std::vector<double> g(static_cast<std::size_t>(S.cols + Ni), 0.0);
    for (std::size_t d = 0; d < g.size(); ++d) {
        for (std::int32_t l = 0; l < Ni; ++l) {
            // For Ni 8 and subsystem 0 the rates run from 0.9996 down to 0.9968, and g[0] is 8 *
            // 0.5 = 4.
            const double rho = 1.0 - 0.0004 * (l + 1) - 0.0001 * subsystem;
            g[d] += 0.5 * std::pow(rho, static_cast<double>(d));
        }
    }
    for (std::int32_t c = 0; c < S.cols; ++c)
        for (std::int32_t r = 0; r < Ni; ++r) S.at(r, c) = g[static_cast<std::size_t>(r + c)];
    return S;
}

}  // namespace

CoupledSystem makeSystem(BlockKind kind, std::int32_t nsub, std::int32_t Ni, std::int32_t Mi, unsigned seed,
                         std::int32_t samples)
{
    // Adding nsub gives each size its own stream, so a smaller system is not a corner of a larger
    // one.
    std::mt19937_64 rng(seed + static_cast<unsigned>(nsub));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    CoupledSystem s;
    s.nsub = nsub;
    s.Ni = Ni;
    s.Mi = Mi;
    s.samples = samples;
    s.n = nsub * Ni;
    s.m = nsub * Mi;
    s.A = DenseMatrix(s.n, s.n, 0.0);
    s.B = DenseMatrix(s.n, s.m, 0.0);
    // Dividing by nsub keeps the coupling entries in a row of A within 0.05 * Ni in total, 0.4 for
    // Ni 8, however many subsystems there are.
    const double coupling = 0.05 / nsub;
    // The gains of the time-varying blocks come from a P series that solves
    // no Riccati equation: a smaller diagonal keeps their loops from growing
    // over a long model run.
    const double diagonal = isTimeVarying(kind) ? 0.5 : 0.9;
    for (std::int32_t c = 0; c < s.n; ++c)
        for (std::int32_t r = 0; r < s.n; ++r) {
            const bool own = r / Ni == c / Ni;
            s.A.at(r, c) = own ? (r == c ? diagonal : 0.0) + 0.1 * u(rng) : coupling * u(rng);
        }
    for (std::int32_t c = 0; c < s.m; ++c)
        for (std::int32_t r = 0; r < s.n; ++r) s.B.at(r, c) = (r / Ni == c / Mi ? 1.0 : coupling) * u(rng);

    s.P = DenseMatrix(s.n, s.n, 0.0);
    if (!isTimeVarying(kind)) {
        DenseMatrix Q(Ni, Ni, 0.0), Rd(Mi, Mi, 0.0);
        for (std::int32_t k = 0; k < Ni; ++k) Q.at(k, k) = 1.0;
        for (std::int32_t k = 0; k < Mi; ++k) Rd.at(k, k) = 1.0;
        for (std::int32_t i = 0; i < nsub; ++i) {
            DenseMatrix Aii(Ni, Ni), Bii(Ni, Mi);
            for (std::int32_t c = 0; c < Ni; ++c)
                for (std::int32_t r = 0; r < Ni; ++r) Aii.at(r, c) = s.A.at(i * Ni + r, i * Ni + c);
            for (std::int32_t c = 0; c < Mi; ++c)
                for (std::int32_t r = 0; r < Ni; ++r) Bii.at(r, c) = s.B.at(i * Ni + r, i * Mi + c);
            // Each subsystem is solved as if alone, with identity weights; couplings do not enter
            // P, whose off-diagonal blocks stay zero.
            DenseMatrix Pii = solveDare(Aii, Bii, Q, Rd);
            for (std::int32_t c = 0; c < Ni; ++c)
                for (std::int32_t r = 0; r < Ni; ++r) s.P.at(i * Ni + r, i * Ni + c) = Pii.at(r, c);
        }
    } else {
        for (std::int32_t i = 0; i < nsub; ++i) s.Ptv.push_back(hankelSeries(Ni, i, samples));
    }

    // The own blocks of R are the identity, matching Rd above.
    s.R = symmetricCoupling(s.m, Mi, 0.01, rng, 1.0);
    s.Q2ui = DenseMatrix(s.m, s.m, 0.0);
    s.Q1x = symmetricCoupling(s.n, Ni, 0.01, rng, 0.0);
    // Scale 0 leaves zeros between blocks, yet the helper still draws for each pair, so this call
    // and the next move the generator on for the initial states below.
    s.Q2x = symmetricCoupling(s.n, Ni, 0.0, rng, 1.0);
    s.Q2u = symmetricCoupling(s.m, Mi, 0.0, rng, 0.1);

    s.Nvec = DenseMatrix(1, nsub, static_cast<double>(Ni));
    s.Mvec = DenseMatrix(1, nsub, static_cast<double>(Mi));
    for (std::int32_t i = 0; i < nsub; ++i) {
        std::vector<double> x(static_cast<std::size_t>(Ni));
        for (double& v : x) v = u(rng);
        s.initial.push_back(std::move(x));
    }
    s.xIn.resize(static_cast<std::size_t>(s.n));
    s.gIn.resize(static_cast<std::size_t>(s.m));
    s.uIn.resize(static_cast<std::size_t>(s.m));
    for (double& v : s.xIn) v = u(rng);
    for (double& v : s.gIn) v = u(rng);
    for (double& v : s.uIn) v = u(rng);
    // Drawn after the others, so that the system above stays as it was.
    std::uniform_real_distribution<double> small(-0.1, 0.1);
    for (auto* in : {&s.vIn, &s.eIn, &s.dIn, &s.optIn}) {
        in->resize(static_cast<std::size_t>(in == &s.vIn ? s.m : s.n));
        for (double& v : *in) v = small(rng);
    }
    return s;
}

std::vector<DenseMatrix> blockParameters(BlockKind kind, const CoupledSystem& s, std::int32_t i)
{
    const DenseMatrix& P = isTimeVarying(kind) ? s.Ptv[static_cast<std::size_t>(i)] : s.P;
    DenseMatrix initial(1, s.Ni);
    initial.data = s.initial[static_cast<std::size_t>(i)];
    // One-based, as the block subtracts 1 again: i = 0 is passed as 1.
    const DenseMatrix index(1, 1, static_cast<double>(i + 1));
    const DenseMatrix optional(1, 1, static_cast<double>(kOptionalInputs));
    const DenseMatrix extraOn(1, 1, 1.0);
    // The blocks find Nvec and what follows it by counting from the end, so those six must stay
    // last in both lists: counted from zero, Nvec is entry 7 of 13 here and 5 of 11 below.
    if (isAdjoint(kind)) {
        return {s.A, s.B, P, s.R, s.Q1x, s.Q2x, s.Q2u, s.Nvec, s.Mvec, index, initial, optional, extraOn};
    }
    return {s.A, s.B, P, s.R, s.Q2ui, s.Nvec, s.Mvec, index, initial, optional, extraOn};
}

}  // namespace blocksim::bench
