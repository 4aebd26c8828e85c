#include "bench/floor_network.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "bench/floor_algebra.h"

namespace blocksim::bench {

namespace {

using fixed::size_t;
using Buffer = std::vector<double>;

// Rows r0 .. r0+rows-1 of X, every column, column-major with `rows` rows.
Buffer rowBand(const DenseMatrix& X, size_t r0, size_t rows)
{
    const auto ld = static_cast<size_t>(X.rows);
    const auto cols = static_cast<size_t>(X.cols);
    Buffer band(rows * cols);
    for (size_t c = 0; c < cols; ++c)
        for (size_t r = 0; r < rows; ++r) band[r + rows * c] = X.data[(r0 + r) + ld * c];
    return band;
}

template <size_t R, size_t C>
void cutBlock(double* out, const DenseMatrix& X, size_t r0, size_t c0)
{
    const auto ld = static_cast<size_t>(X.rows);
    for (size_t c = 0; c < C; ++c)
        for (size_t r = 0; r < R; ++r) out[r + R * c] = X.data[(r0 + r) + ld * (c0 + c)];
}

template <size_t R, size_t C>
void transpose(double* __restrict out, const double* a)
{
    for (size_t c = 0; c < C; ++c)
        for (size_t r = 0; r < R; ++r) out[c + C * r] = a[r + R * c];
}

template <size_t M>
void invertOrThrow(double* out, const double* a)
{
    if (!fixed::inverse<M>(out, a)) throw std::runtime_error("floor: singular matrix");
}

// ---------------------------------------------------------------- state blocks

template <size_t N, size_t M>
struct StateTables {
    Buffer Aband, Bband;  // N x n, N x m
    double Aii[N * N], Bii[N * M], BiiT[M * N];
    double RQ[M * M];               // R_ii + (Q2ui)_ii, the first sum of every S_i
    double negK[M * N], BK[N * N];  // stationary: Z_i - K_i and B_ii K_i
};

template <size_t N, size_t M>
class StateFloor : public ReferenceNetwork {
public:
    StateFloor(const CoupledSystem& sys, bool timeVarying) : ReferenceNetwork(sys), tv_(timeVarying)
    {
        const auto nsub = static_cast<size_t>(sys.nsub);
        tables_.resize(nsub);
        for (size_t i = 0; i < nsub; ++i) {
            StateTables<N, M>& t = tables_[i];
            t.Aband = rowBand(sys.A, i * N, N);
            t.Bband = rowBand(sys.B, i * N, N);
            std::copy_n(t.Aband.data() + N * N * i, N * N, t.Aii);
            std::copy_n(t.Bband.data() + N * M * i, N * M, t.Bii);
            transpose<N, M>(t.BiiT, t.Bii);
            double Rii[M * M], Qii[M * M];
            cutBlock<M, M>(Rii, sys.R, i * M, i * M);
            cutBlock<M, M>(Qii, sys.Q2ui, i * M, i * M);
            fixed::add<M * M>(t.RQ, Rii, Qii);
            if (!tv_) {
                double Pii[N * N], BtP[M * N], S[M * M], t2[M * N], t3[M * N], K[M * N];
                cutBlock<N, N>(Pii, sys.P, i * N, i * N);
                fixed::mul<M, N, N>(BtP, t.BiiT, Pii);
                inverseOf(S, t, BtP);
                // ((S_i B_ii^T) P_ii) A_ii, then B_ii K_i
                fixed::mul<M, M, N>(t2, S, t.BiiT);
                fixed::mul<M, N, N>(t3, t2, Pii);
                fixed::mul<M, N, N>(K, t3, t.Aii);
                fixed::mul<N, M, N>(t.BK, t.Bii, K);
                fixed::negate<M * N>(t.negK, K);
            }
        }
    }

    void hit(double t) override
    {
        const auto nsub = static_cast<size_t>(sys_.nsub);
        const size_t column = 2 * static_cast<size_t>(t);
        for (size_t i = 0; i < nsub; ++i) {
            const StateTables<N, M>& b = tables_[i];
            const double* x = x_.data() + i * N;
            const double* v = sys_.vIn.data() + i * M;
            std::copy_n(x, N, y0_.data() + i * N);
            double* u = y1_.data() + i * M;
            double t5[M];
            if (!tv_) {
                // u_i = ((Z_i - K_i) x_i) + v_i
                fixed::mul<M, N, 1>(t5, b.negK, x);
            } else {
                // u_i = ((((Z_i - S_i(t)) (B_ii^T P_i(t))) A_ii) x_i) + v_i
                const double* P = sys_.Ptv[i].data.data() + N * column;
                double BtP[M * N], S[M * M], negS[M * M], t3[M * N], t4[M * N];
                fixed::mul<M, N, N>(BtP, b.BiiT, P);
                inverseOf(S, b, BtP);
                fixed::negate<M * M>(negS, S);
                fixed::mul<M, M, N>(t3, negS, BtP);
                fixed::mul<M, N, N>(t4, t3, b.Aii);
                fixed::mul<M, N, 1>(t5, t4, x);
            }
            fixed::add<M>(u, t5, v);
        }
        for (size_t i = 0; i < nsub; ++i) {
            const StateTables<N, M>& b = tables_[i];
            double* x = x_.data() + i * N;
            const double* v = sys_.vIn.data() + i * M;
            double sx[N], su[N], t1[N], t2[N], t3[N], partial[N], feedback[N], t6[N], next[N], withD[N];
            fixed::interaction<N, N>(sx, b.Aband.data(), y0_.data(), i, nsub);
            fixed::interaction<N, M>(su, b.Bband.data(), y1_.data(), i, nsub);
            // partial = B_ii v_i + (A_ii x_i + Sx)
            fixed::mul<N, N, 1>(t1, b.Aii, x);
            fixed::mul<N, M, 1>(t2, b.Bii, v);
            fixed::add<N>(t3, t1, sx);
            fixed::add<N>(partial, t2, t3);
            if (!tv_) {
                fixed::mul<N, N, 1>(feedback, b.BK, x);
            } else {
                // ((((B_ii S_i(t)) B_ii^T) P_i(t)) A_ii) x_i
                const double* P = sys_.Ptv[i].data.data() + N * column;
                double BtP[M * N], S[M * M], f1[N * M], f2[N * N], f3[N * N], f4[N * N];
                fixed::mul<M, N, N>(BtP, b.BiiT, P);
                inverseOf(S, b, BtP);
                fixed::mul<N, M, M>(f1, b.Bii, S);
                fixed::mul<N, M, N>(f2, f1, b.BiiT);
                fixed::mul<N, N, N>(f3, f2, P);
                fixed::mul<N, N, N>(f4, f3, b.Aii);
                fixed::mul<N, N, 1>(feedback, f4, x);
            }
            fixed::sub<N>(t6, partial, feedback);
            fixed::add<N>(next, t6, su);
            fixed::add<N>(withD, next, sys_.dIn.data() + i * N);
            fixed::add<N>(x, withD, sys_.optIn.data() + i * N);
        }
    }

private:
    bool tv_;
    std::vector<StateTables<N, M>> tables_;

    // (R_ii + (Q2ui)_ii + ((B_ii^T P) B_ii))^-1 from B_ii^T P.
    static void inverseOf(double* out, const StateTables<N, M>& b, const double* BtP)
    {
        double t2[M * M], t4[M * M];
        fixed::mul<M, N, M>(t2, BtP, b.Bii);
        fixed::add<M * M>(t4, b.RQ, t2);
        invertOrThrow<M>(out, t4);
    }
};

// ---------------------------------------------------------------- adjoint blocks

template <size_t N, size_t M>
struct AdjointTables {
    Buffer Aband, Bband, Rband, Q1xband;  // N x n, N x m, M x m, N x n
    double Bii[N * M], BT[M * N], AT[N * N];
    double Q2x[N * N], Q2u[M * M], RQ[M * M];                                // RQ = R_ii + Q2u_ii
    double negS[M * M], BTP[M * N], Phi[N * N], Gamma[N * N], Theta[N * M];  // stationary only
};

template <size_t N>
void identity(double* out)
{
    for (size_t k = 0; k < N * N; ++k) out[k] = 0.0;
    for (size_t k = 0; k < N; ++k) out[k + N * k] = 1.0;
}

template <size_t N, size_t M>
class AdjointFloor : public ReferenceNetwork {
public:
    AdjointFloor(const CoupledSystem& sys, bool timeVarying) : ReferenceNetwork(sys), tv_(timeVarying)
    {
        const auto nsub = static_cast<size_t>(sys.nsub);
        identity<N>(I_);
        tables_.resize(nsub);
        for (size_t i = 0; i < nsub; ++i) {
            AdjointTables<N, M>& t = tables_[i];
            t.Aband = rowBand(sys.A, i * N, N);
            t.Bband = rowBand(sys.B, i * N, N);
            t.Rband = rowBand(sys.R, i * M, M);
            t.Q1xband = rowBand(sys.Q1x, i * N, N);
            std::copy_n(t.Bband.data() + N * M * i, N * M, t.Bii);
            transpose<N, M>(t.BT, t.Bii);
            transpose<N, N>(t.AT, t.Aband.data() + N * N * i);
            double R[M * M];
            cutBlock<M, M>(R, sys.R, i * M, i * M);
            cutBlock<N, N>(t.Q2x, sys.Q2x, i * N, i * N);
            cutBlock<M, M>(t.Q2u, sys.Q2u, i * M, i * M);
            fixed::add<M * M>(t.RQ, R, t.Q2u);
            if (!tv_) buildStationary(t, i);
        }
    }

    void hit(double t) override
    {
        const auto nsub = static_cast<size_t>(sys_.nsub);
        const size_t column = 2 * static_cast<size_t>(t);
        for (size_t i = 0; i < nsub; ++i) {
            const AdjointTables<N, M>& b = tables_[i];
            const double* lambda = x_.data() + i * N;
            std::copy_n(lambda, N, y0_.data() + i * N);
            double* y = y1_.data() + i * M;
            double z[N], w[M], a[N], t1[M], t2[M], t3[M];
            interactionVector(z, b, i);
            adjointW(w, b, i, lambda);
            fixed::add<N>(a, z, sys_.dIn.data() + i * N);
            if (!tv_) {
                // y_i = (-S_i) w_i + (-S_i) ((B_ii^T P_ii) a_i)
                fixed::mul<M, M, 1>(t1, b.negS, w);
                fixed::mul<M, N, 1>(t2, b.BTP, a);
                fixed::mul<M, M, 1>(t3, b.negS, t2);
            } else {
                const double* P = sys_.Ptv[i].data.data() + N * column;
                double BtP[M * N], S[M * M], negS[M * M];
                fixed::mul<M, N, N>(BtP, b.BT, P);
                inverseOf(S, b, BtP);
                fixed::negate<M * M>(negS, S);
                fixed::mul<M, M, 1>(t1, negS, w);
                fixed::mul<M, N, 1>(t2, BtP, a);
                fixed::mul<M, M, 1>(t3, negS, t2);
            }
            fixed::add<M>(y, t1, t3);
        }
        const double* xin = sys_.xIn.data();
        const double* uin = sys_.uIn.data();
        for (size_t i = 0; i < nsub; ++i) {
            const AdjointTables<N, M>& b = tables_[i];
            double* lambda = x_.data() + i * N;
            const double* e = sys_.eIn.data() + i * N;
            const double* g = sys_.gIn.data() + i * M;
            const double* u = uin + i * M;
            double sumRu[M], sumQx[N], q[N], z[N], a[N], f1[N], f2[N], f4[N];
            double r1[M], r2[M], f3[M], s1[N], s2[N], s3[N], s4[N];
            fixed::interaction<M, M>(sumRu, b.Rband.data(), uin, i, nsub);
            fixed::interaction<N, N>(sumQx, b.Q1xband.data(), xin, i, nsub);
            fixed::mul<N, N, 1>(q, b.Q2x, xin + i * N);
            interactionVector(z, b, i);
            fixed::add<N>(a, z, sys_.dIn.data() + i * N);
            // f3 = (Q2u_ii u_i - g_i) - sum R
            fixed::mul<M, M, 1>(r1, b.Q2u, u);
            fixed::sub<M>(r2, r1, g);
            fixed::sub<M>(f3, r2, sumRu);
            if (!tv_) {
                // Theta_i f3 + ((((Phi_i lambda_i + Gamma_i a_i) - q_i) + e_i) + sum Q1x)
                fixed::mul<N, N, 1>(f1, b.Phi, lambda);
                fixed::mul<N, N, 1>(f2, b.Gamma, a);
                fixed::add<N>(s1, f1, f2);
                fixed::mul<N, M, 1>(f4, b.Theta, f3);
                fixed::sub<N>(s2, s1, q);
                fixed::add<N>(s3, s2, e);
                fixed::add<N>(s4, s3, sumQx);
                fixed::add<N>(s1, f4, s4);
            } else {
                const double* P = sys_.Ptv[i].data.data() + N * column;
                double BtP[M * N], S[M * M], BS[N * M], G[N * N], m1[N * N], m2[N * N], m3[N * N], m4[N * M];
                fixed::mul<M, N, N>(BtP, b.BT, P);
                inverseOf(S, b, BtP);
                // G_i(t) = (B_ii S_i(t)) B_ii^T
                fixed::mul<N, M, M>(BS, b.Bii, S);
                fixed::mul<N, M, N>(G, BS, b.BT);
                // Phi_i(t) lambda_i = (A_ii^T (I - P G)) lambda_i
                fixed::mul<N, N, N>(m1, P, G);
                fixed::sub<N * N>(m2, I_, m1);
                fixed::mul<N, N, N>(m1, b.AT, m2);
                fixed::mul<N, N, 1>(f1, m1, lambda);
                // Gamma_i(t) a_i = (A_ii^T (P (I - G P))) a_i
                fixed::mul<N, N, N>(m1, G, P);
                fixed::sub<N * N>(m2, I_, m1);
                fixed::mul<N, N, N>(m3, P, m2);
                fixed::mul<N, N, N>(m1, b.AT, m3);
                fixed::mul<N, N, 1>(f2, m1, a);
                // Theta_i(t) f3 = (((A_ii^T P) B_ii) S_i(t)) f3
                fixed::mul<N, N, N>(m1, b.AT, P);
                fixed::mul<N, N, M>(m4, m1, b.Bii);
                fixed::mul<N, M, M>(BS, m4, S);
                fixed::mul<N, M, 1>(f4, BS, f3);
                // ((((f1 - q) + e) + sum Q1x) + f2) + f4
                fixed::sub<N>(s1, f1, q);
                fixed::add<N>(s2, s1, e);
                fixed::add<N>(s3, s2, sumQx);
                fixed::add<N>(s4, s3, f2);
                fixed::add<N>(s1, s4, f4);
            }
            fixed::add<N>(lambda, s1, sys_.optIn.data() + i * N);
        }
    }

private:
    bool tv_;
    double I_[N * N];
    std::vector<AdjointTables<N, M>> tables_;

    // (R_ii + Q2u_ii + ((B_ii^T P) B_ii))^-1 from B_ii^T P.
    static void inverseOf(double* out, const AdjointTables<N, M>& b, const double* BtP)
    {
        double t2[M * M], t4[M * M];
        fixed::mul<M, N, M>(t2, BtP, b.Bii);
        fixed::add<M * M>(t4, b.RQ, t2);
        invertOrThrow<M>(out, t4);
    }

    void buildStationary(AdjointTables<N, M>& t, size_t i)
    {
        double P[N * N], S[M * M], a[N * N], b[N * N], c[N * N];
        cutBlock<N, N>(P, sys_.P, i * N, i * N);
        fixed::mul<M, N, N>(t.BTP, t.BT, P);
        inverseOf(S, t, t.BTP);
        fixed::negate<M * M>(t.negS, S);
        // Phi = A^T (I - ((P B) S) B^T)
        fixed::mul<N, N, M>(a, P, t.Bii);
        fixed::mul<N, M, M>(b, a, S);
        fixed::mul<N, M, N>(c, b, t.BT);
        fixed::sub<N * N>(a, I_, c);
        fixed::mul<N, N, N>(t.Phi, t.AT, a);
        // Gamma = A^T (P (I - ((B S) B^T) P))
        fixed::mul<N, M, M>(a, t.Bii, S);
        fixed::mul<N, M, N>(b, a, t.BT);
        fixed::mul<N, N, N>(c, b, P);
        fixed::sub<N * N>(a, I_, c);
        fixed::mul<N, N, N>(b, P, a);
        fixed::mul<N, N, N>(t.Gamma, t.AT, b);
        // Theta = ((A^T P) B) S
        fixed::mul<N, N, N>(a, t.AT, P);
        fixed::mul<N, N, M>(b, a, t.Bii);
        fixed::mul<N, M, M>(t.Theta, b, S);
    }

    // z_i = sum A_ij x_j + sum B_ij u_j
    void interactionVector(double* z, const AdjointTables<N, M>& b, size_t i) const
    {
        const auto nsub = static_cast<size_t>(sys_.nsub);
        double sa[N], sb[N];
        fixed::interaction<N, N>(sa, b.Aband.data(), sys_.xIn.data(), i, nsub);
        fixed::interaction<N, M>(sb, b.Bband.data(), sys_.uIn.data(), i, nsub);
        fixed::add<N>(z, sa, sb);
    }

    // w_i = ((B_ii^T lambda_i + g_i) + sum R_ij u_j) - Q2u_ii u_i
    void adjointW(double* w, const AdjointTables<N, M>& b, size_t i, const double* lambda) const
    {
        const auto nsub = static_cast<size_t>(sys_.nsub);
        const double* g = sys_.gIn.data() + i * M;
        const double* u = sys_.uIn.data() + i * M;
        double sum[M], t1[M], t2[M], t3[M], t4[M];
        fixed::interaction<M, M>(sum, b.Rband.data(), sys_.uIn.data(), i, nsub);
        fixed::mul<M, N, 1>(t1, b.BT, lambda);
        fixed::add<M>(t2, t1, g);
        fixed::add<M>(t3, t2, sum);
        fixed::mul<M, M, 1>(t4, b.Q2u, u);
        fixed::sub<M>(w, t3, t4);
    }
};

template <size_t N, size_t M>
std::unique_ptr<ReferenceNetwork> makeSized(BlockKind kind, const CoupledSystem& sys)
{
    switch (kind) {
        case BlockKind::State:
            return std::make_unique<StateFloor<N, M>>(sys, false);
        case BlockKind::StateTv:
            return std::make_unique<StateFloor<N, M>>(sys, true);
        case BlockKind::Adjoint:
            return std::make_unique<AdjointFloor<N, M>>(sys, false);
        case BlockKind::AdjointTv:
            return std::make_unique<AdjointFloor<N, M>>(sys, true);
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<ReferenceNetwork> makeFloorNetwork(BlockKind kind, const CoupledSystem& sys)
{
    if (sys.Ni == 8 && sys.Mi == 4) return makeSized<8, 4>(kind, sys);
    throw std::invalid_argument("floor: built for N_i = 8 and M_i = 4 only");
}

}  // namespace blocksim::bench
