// The blocks' laws for the floors, once: what each block forms at start, its
// output law and its update law, sizes fixed at compile time. A network
// hands each law its interaction sums, summed over whatever couplings it
// keeps (every other subsystem from row bands, or the nonzero ones alone):
// the laws do not care which. The element operations and their order and
// grouping, and so the bits, are the blocks'. A null d or optional input is
// a switch that is off.
#pragma once

#include <algorithm>
#include <array>
#include <stdexcept>

#include "bench/floor_algebra.h"

namespace blocksim::bench::laws {

using fixed::size_t;

template <size_t N>
constexpr std::array<double, N * N> identityMatrix()
{
    std::array<double, N * N> id{};
    for (size_t k = 0; k < N; ++k) id[k + N * k] = 1.0;
    return id;
}

template <size_t N>
inline constexpr std::array<double, N * N> kIdentity = identityMatrix<N>();

template <size_t R, size_t C>
inline void transpose(double* __restrict out, const double* a)
{
    for (size_t c = 0; c < C; ++c)
        for (size_t r = 0; r < R; ++r) out[c + C * r] = a[r + R * c];
}

// (RQ + ((B_ii^T P) B_ii))^-1 from B_ii^T P, RQ = R_ii + Q_ii: the S_i of
// every law.
template <size_t N, size_t M>
inline void feedbackInverse(double* out, const double* RQ, const double* Bii, const double* BtP)
{
    double t2[M * M], t4[M * M];
    fixed::mul<M, N, M>(t2, BtP, Bii);
    fixed::add<M * M>(t4, RQ, t2);
    if (!fixed::inverse<M>(out, t4)) throw std::runtime_error("floor: singular matrix");
}

// `out` = a + b, or a alone when b is a switch that is off.
template <size_t N>
inline void addIfOn(double* __restrict out, const double* a, const double* b)
{
    if (b != nullptr) {
        fixed::add<N>(out, a, b);
    } else {
        std::copy_n(a, N, out);
    }
}

// ---------------------------------------------------------------- state blocks

template <size_t N, size_t M>
struct StateLaw {
    double Aii[N * N], Bii[N * M], BiiT[M * N];
    double RQ[M * M];               // R_ii + (Q2ui)_ii, the first sum of every S_i
    double negK[M * N], BK[N * N];  // stationary: Z_i - K_i and B_ii K_i
};

// Pii: the stationary block's P_ii; null for the time-varying law.
template <size_t N, size_t M>
void buildStateLaw(StateLaw<N, M>& t, const double* Aii, const double* Bii, const double* Rii, const double* Qii,
                   const double* Pii)
{
    std::copy_n(Aii, N * N, t.Aii);
    std::copy_n(Bii, N * M, t.Bii);
    transpose<N, M>(t.BiiT, t.Bii);
    fixed::add<M * M>(t.RQ, Rii, Qii);
    if (Pii == nullptr) return;
    double BtP[M * N], S[M * M], t2[M * N], t3[M * N], K[M * N];
    fixed::mul<M, N, N>(BtP, t.BiiT, Pii);
    feedbackInverse<N, M>(S, t.RQ, t.Bii, BtP);
    // ((S_i B_ii^T) P_ii) A_ii, then B_ii K_i
    fixed::mul<M, M, N>(t2, S, t.BiiT);
    fixed::mul<M, N, N>(t3, t2, Pii);
    fixed::mul<M, N, N>(K, t3, t.Aii);
    fixed::mul<N, M, N>(t.BK, t.Bii, K);
    fixed::negate<M * N>(t.negK, K);
}

// P: the block's P_i(t) (N x N) for the time-varying law, null for the stationary.
template <size_t N, size_t M>
inline void stateOutput(double* u, const StateLaw<N, M>& b, const double* x, const double* v, const double* P)
{
    double t5[M];
    if (P == nullptr) {
        // u_i = ((Z_i - K_i) x_i) + v_i
        fixed::mul<M, N, 1>(t5, b.negK, x);
    } else {
        // u_i = ((((Z_i - S_i(t)) (B_ii^T P_i(t))) A_ii) x_i) + v_i
        double BtP[M * N], S[M * M], negS[M * M], t3[M * N], t4[M * N];
        fixed::mul<M, N, N>(BtP, b.BiiT, P);
        feedbackInverse<N, M>(S, b.RQ, b.Bii, BtP);
        fixed::negate<M * M>(negS, S);
        fixed::mul<M, M, N>(t3, negS, BtP);
        fixed::mul<M, N, N>(t4, t3, b.Aii);
        fixed::mul<M, N, 1>(t5, t4, x);
    }
    fixed::add<M>(u, t5, v);
}

// x_i's next value in place; sx = sum A_ij x_j, su = sum B_ij u_j.
template <size_t N, size_t M>
inline void stateUpdate(double* x, const StateLaw<N, M>& b, const double* sx, const double* su, const double* v,
                        const double* d, const double* opt, const double* P)
{
    double t1[N], t2[N], t3[N], partial[N], feedback[N], t6[N], next[N], withD[N];
    // partial = B_ii v_i + (A_ii x_i + Sx)
    fixed::mul<N, N, 1>(t1, b.Aii, x);
    fixed::mul<N, M, 1>(t2, b.Bii, v);
    fixed::add<N>(t3, t1, sx);
    fixed::add<N>(partial, t2, t3);
    if (P == nullptr) {
        fixed::mul<N, N, 1>(feedback, b.BK, x);
    } else {
        // ((((B_ii S_i(t)) B_ii^T) P_i(t)) A_ii) x_i
        double BtP[M * N], S[M * M], f1[N * M], f2[N * N], f3[N * N], f4[N * N];
        fixed::mul<M, N, N>(BtP, b.BiiT, P);
        feedbackInverse<N, M>(S, b.RQ, b.Bii, BtP);
        fixed::mul<N, M, M>(f1, b.Bii, S);
        fixed::mul<N, M, N>(f2, f1, b.BiiT);
        fixed::mul<N, N, N>(f3, f2, P);
        fixed::mul<N, N, N>(f4, f3, b.Aii);
        fixed::mul<N, N, 1>(feedback, f4, x);
    }
    fixed::sub<N>(t6, partial, feedback);
    fixed::add<N>(next, t6, su);
    addIfOn<N>(withD, next, d);
    addIfOn<N>(x, withD, opt);
}

// ---------------------------------------------------------------- adjoint blocks

template <size_t N, size_t M>
struct AdjointLaw {
    double Bii[N * M], BT[M * N], AT[N * N];
    double Q2x[N * N], Q2u[M * M], RQ[M * M];                                // RQ = R_ii + Q2u_ii
    double negS[M * M], BTP[M * N], Phi[N * N], Gamma[N * N], Theta[N * M];  // stationary only
};

// Pii: the stationary block's P_ii; null for the time-varying law.
template <size_t N, size_t M>
void buildAdjointLaw(AdjointLaw<N, M>& t, const double* Aii, const double* Bii, const double* Rii, const double* Q2xii,
                     const double* Q2uii, const double* Pii)
{
    std::copy_n(Bii, N * M, t.Bii);
    transpose<N, M>(t.BT, t.Bii);
    transpose<N, N>(t.AT, Aii);
    std::copy_n(Q2xii, N * N, t.Q2x);
    std::copy_n(Q2uii, M * M, t.Q2u);
    fixed::add<M * M>(t.RQ, Rii, t.Q2u);
    if (Pii == nullptr) return;
    const double* I = kIdentity<N>.data();
    double S[M * M], a[N * N], b[N * N], c[N * N];
    fixed::mul<M, N, N>(t.BTP, t.BT, Pii);
    feedbackInverse<N, M>(S, t.RQ, t.Bii, t.BTP);
    fixed::negate<M * M>(t.negS, S);
    // Phi = A^T (I - ((P B) S) B^T)
    fixed::mul<N, N, M>(a, Pii, t.Bii);
    fixed::mul<N, M, M>(b, a, S);
    fixed::mul<N, M, N>(c, b, t.BT);
    fixed::sub<N * N>(a, I, c);
    fixed::mul<N, N, N>(t.Phi, t.AT, a);
    // Gamma = A^T (P (I - ((B S) B^T) P))
    fixed::mul<N, M, M>(a, t.Bii, S);
    fixed::mul<N, M, N>(b, a, t.BT);
    fixed::mul<N, N, N>(c, b, Pii);
    fixed::sub<N * N>(a, I, c);
    fixed::mul<N, N, N>(b, Pii, a);
    fixed::mul<N, N, N>(t.Gamma, t.AT, b);
    // Theta = ((A^T P) B) S
    fixed::mul<N, N, N>(a, t.AT, Pii);
    fixed::mul<N, N, M>(b, a, t.Bii);
    fixed::mul<N, M, M>(t.Theta, b, S);
}

// y_i; z = sum A_ij x_j + sum B_ij u_j, sumRu = sum R_ij u_j.
template <size_t N, size_t M>
inline void adjointOutput(double* y, const AdjointLaw<N, M>& b, const double* lambda, const double* z,
                          const double* sumRu, const double* g, const double* u, const double* d, const double* P)
{
    double w[M], w1[M], w2[M], w3[M], w4[M], a[N], t1[M], t2[M], t3[M];
    // w_i = ((B_ii^T lambda_i + g_i) + sum R_ij u_j) - Q2u_ii u_i
    fixed::mul<M, N, 1>(w1, b.BT, lambda);
    fixed::add<M>(w2, w1, g);
    fixed::add<M>(w3, w2, sumRu);
    fixed::mul<M, M, 1>(w4, b.Q2u, u);
    fixed::sub<M>(w, w3, w4);
    addIfOn<N>(a, z, d);
    if (P == nullptr) {
        // y_i = (-S_i) w_i + (-S_i) ((B_ii^T P_ii) a_i)
        fixed::mul<M, M, 1>(t1, b.negS, w);
        fixed::mul<M, N, 1>(t2, b.BTP, a);
        fixed::mul<M, M, 1>(t3, b.negS, t2);
    } else {
        double BtP[M * N], S[M * M], negS[M * M];
        fixed::mul<M, N, N>(BtP, b.BT, P);
        feedbackInverse<N, M>(S, b.RQ, b.Bii, BtP);
        fixed::negate<M * M>(negS, S);
        fixed::mul<M, M, 1>(t1, negS, w);
        fixed::mul<M, N, 1>(t2, BtP, a);
        fixed::mul<M, M, 1>(t3, negS, t2);
    }
    fixed::add<M>(y, t1, t3);
}

// lambda_i's next value in place; sumQx = sum Q1x_ij x_j, xi = x_i.
template <size_t N, size_t M>
inline void adjointUpdate(double* lambda, const AdjointLaw<N, M>& b, const double* z, const double* sumRu,
                          const double* sumQx, const double* xi, const double* e, const double* g, const double* u,
                          const double* d, const double* opt, const double* P)
{
    double q[N], a[N], f1[N], f2[N], f4[N], r1[M], r2[M], f3[M], s1[N], s2[N], s3[N], s4[N], next[N];
    fixed::mul<N, N, 1>(q, b.Q2x, xi);
    addIfOn<N>(a, z, d);
    // f3 = (Q2u_ii u_i - g_i) - sum R
    fixed::mul<M, M, 1>(r1, b.Q2u, u);
    fixed::sub<M>(r2, r1, g);
    fixed::sub<M>(f3, r2, sumRu);
    if (P == nullptr) {
        // Theta_i f3 + ((((Phi_i lambda_i + Gamma_i a_i) - q_i) + e_i) + sum Q1x)
        fixed::mul<N, N, 1>(f1, b.Phi, lambda);
        fixed::mul<N, N, 1>(f2, b.Gamma, a);
        fixed::add<N>(s1, f1, f2);
        fixed::mul<N, M, 1>(f4, b.Theta, f3);
        fixed::sub<N>(s2, s1, q);
        fixed::add<N>(s3, s2, e);
        fixed::add<N>(s4, s3, sumQx);
        fixed::add<N>(next, f4, s4);
    } else {
        const double* I = kIdentity<N>.data();
        double BtP[M * N], S[M * M], BS[N * M], G[N * N], m1[N * N], m2[N * N], m3[N * N], m4[N * M];
        fixed::mul<M, N, N>(BtP, b.BT, P);
        feedbackInverse<N, M>(S, b.RQ, b.Bii, BtP);
        // G_i(t) = (B_ii S_i(t)) B_ii^T
        fixed::mul<N, M, M>(BS, b.Bii, S);
        fixed::mul<N, M, N>(G, BS, b.BT);
        // Phi_i(t) lambda_i = (A_ii^T (I - P G)) lambda_i
        fixed::mul<N, N, N>(m1, P, G);
        fixed::sub<N * N>(m2, I, m1);
        fixed::mul<N, N, N>(m1, b.AT, m2);
        fixed::mul<N, N, 1>(f1, m1, lambda);
        // Gamma_i(t) a_i = (A_ii^T (P (I - G P))) a_i
        fixed::mul<N, N, N>(m1, G, P);
        fixed::sub<N * N>(m2, I, m1);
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
        fixed::add<N>(next, s4, f4);
    }
    addIfOn<N>(lambda, next, opt);
}

}  // namespace blocksim::bench::laws
