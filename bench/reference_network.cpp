/*
 * Steps a block network one hit at a time, using dense products, sums and small inverses written
 * out in a fixed order. The factory picks one of two classes. Each has a stationary form, which
 * folds P into gain matrices once in the constructor, and a time-varying form, which works from a
 * column window of Ptv on each hit. A hit makes two passes over the subsystems: the first copies
 * the states and forms the outputs, the second overwrites the states. State blocks couple through
 * those outputs, so their passes cannot be merged; adjoint blocks couple only through system
 * inputs.
 */
#include "bench/reference_network.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "bench/reference_algebra.h"

namespace blocksim::bench {

namespace {

using ref::size_t;
using Buffer = std::vector<double>;

// The row band of subsystem i of X (rows of i, every column): the blocks
// X_ij side by side, each column-major with `rows` rows.
Buffer rowBand(const DenseMatrix& X, size_t r0, size_t rows)
{
    // Because the copy is column-major with exactly `rows` rows, the block of subsystem j is
    // contiguous and starts at element rows * (j * size). ref::interaction relies on this to pass
    // each block to mul without copying it.
    Buffer band(rows * static_cast<size_t>(X.cols));
    ref::cut(band.data(), X.data.data(), static_cast<size_t>(X.rows), r0, 0, rows, static_cast<size_t>(X.cols));
    return band;
}

// The same offset serves for rows and columns, so X must use one partition for both: offset i * Ni
// for state-sized matrices, i * Mi for control-sized ones.
Buffer diagonalBlock(const DenseMatrix& X, size_t offset, size_t size)
{
    Buffer b(size * size);
    ref::cut(b.data(), X.data.data(), static_cast<size_t>(X.rows), offset, offset, size, size);
    return b;
}

// Column-major with a stride of n, so element (k, k) sits at k + n * k; for n = 3 the ones land at
// 0, 4 and 8.
Buffer identity(size_t n)
{
    Buffer id(n * n, 0.0);
    for (size_t k = 0; k < n; ++k) id[k + n * k] = 1.0;
    return id;
}

// Scratch buffers, each large enough for any temporary of the laws.
struct Scratch {
    // The slots are allocated once here, so a hit reuses them instead of allocating. `elements`
    // has to cover the largest product stored in a slot, and `order` the largest matrix handed to
    // inverse().
    explicit Scratch(size_t elements, size_t order) : lu(order * order), perm(order), y(order)
    {
        for (auto& t : temps) t.assign(elements, 0.0);
    }
    Buffer temps[20];
    Buffer lu;
    std::vector<size_t> perm;
    Buffer y;
    // Slots carry no shape or owner: a value survives only until some method writes the same
    // number again, including a helper called in between.
    double* operator[](size_t k) { return temps[k].data(); }
    // Returns pointers into lu, perm and y, so just one inversion can be in progress on a Scratch
    // at a time. The numbered slots are not touched by it.
    ref::InverseScratch inverse() { return {lu.data(), perm.data(), y.data()}; }
};

// A failed factorization returns before any element of `out` is written, so the exception leaves
// the previous contents there. Thrown from within a hit, it also leaves the blocks handled so far
// already advanced or already output.
void invertOrThrow(double* out, const double* a, size_t n, Scratch& s)
{
    if (!ref::inverse(out, a, n, s.inverse())) throw std::runtime_error("reference: singular matrix");
}

// What every reference block keeps: its bands of A and B and the sizes.
struct Common {
    // Sizes are converted to size_t once, so the index products in the laws are unsigned and need
    // no casts.
    size_t nsub, Ni, Mi, n, m;
    explicit Common(const CoupledSystem& s)
        : nsub(static_cast<size_t>(s.nsub)),
          Ni(static_cast<size_t>(s.Ni)),
          Mi(static_cast<size_t>(s.Mi)),
          n(static_cast<size_t>(s.n)),
          m(static_cast<size_t>(s.m))
    {
    }
    // Elements of the largest temporary.
    size_t order() const { return std::max(Ni, Mi) * std::max(Ni, Mi); }
};

// ---------------------------------------------------------------- stateblock

struct StateTables {
    // Whole row bands are kept because the diagonal block and the coupling blocks are then read
    // from one buffer.
    Buffer Aband, Bband;  // Ni x n, Ni x m
    Buffer Rii, Q2uii, BiiT;
    Buffer K, BK;  // stationary only
    // Skips i blocks of Ni columns, each column Ni long. With Ni = 8, Mi = 4 and i = 2, A_ii
    // starts at element 8 * 16 = 128 and B_ii at 8 * 8 = 64.
    const double* Aii(size_t i, size_t Ni) const { return Aband.data() + Ni * (i * Ni); }
    const double* Bii(size_t i, size_t Ni, size_t Mi) const { return Bband.data() + Ni * (i * Mi); }
};

// The control of a block is u_i = -K_i x_i + v_i, and its state update uses the controls of the
// other blocks but not its own u_i: that share enters as B_ii v_i minus the feedback term. For
// scalars A = 2, B = 1, K = 0.5, x = 4, v = 1 with no coupling, u = -1 and the update gives (1 +
// 8) - 2 = 7, which equals 2 * 4 + 1 * (-1).
class StateReference : public ReferenceNetwork {
public:
    StateReference(const CoupledSystem& sys, bool timeVarying)
        : ReferenceNetwork(sys),
          c_(sys),
          tv_(timeVarying),
          s_(c_.order(), c_.Ni),
          zeros_(std::max(c_.Ni, c_.Mi) * std::max(c_.Ni, c_.Mi), 0.0)
    {
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        for (size_t i = 0; i < c_.nsub; ++i) {
            StateTables t;
            t.Aband = rowBand(sys.A, i * Ni, Ni);
            t.Bband = rowBand(sys.B, i * Ni, Ni);
            t.Rii = diagonalBlock(sys.R, i * Mi, Mi);
            t.Q2uii = diagonalBlock(sys.Q2ui, i * Mi, Mi);
            t.BiiT.resize(Mi * Ni);
            ref::transpose(t.BiiT.data(), t.Bii(i, Ni, Mi), Ni, Mi);
            // In the time-varying form K and BK stay empty, so hit() must not read them there; the
            // same flag guards both places.
            if (!tv_) {
                const Buffer Pii = diagonalBlock(sys.P, i * Ni, Ni);
                Buffer S(Mi * Mi);
                // Calling the helper from the constructor body works because c_, s_ and t_ are
                // already initialized. It reads BiiT, Bband, Rii and Q2uii, so those have to be
                // filled first.
                feedbackInverse(S.data(), t, i, Pii.data());
                // ((S_i B_ii^T) P_ii) A_ii, then B_ii K_i
                Buffer t2(Mi * Ni), t3(Mi * Ni);
                t.K.resize(Mi * Ni);
                // B_ii K_i is stored because the update law multiplies (B_ii K_i) by x_i. Using
                // B_ii (K_i x_i) instead would be cheaper but would round differently.
                t.BK.resize(Ni * Ni);
                ref::mul(t2.data(), S.data(), t.BiiT.data(), Mi, Mi, Ni);
                ref::mul(t3.data(), t2.data(), Pii.data(), Mi, Ni, Ni);
                ref::mul(t.K.data(), t3.data(), t.Aii(i, Ni), Mi, Ni, Ni);
                ref::mul(t.BK.data(), t.Bii(i, Ni, Mi), t.K.data(), Ni, Mi, Ni);
            }
            tables_.push_back(std::move(t));
        }
    }

    void hit(double t) override
    {
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        const double* P = nullptr;
        // The time is truncated to an integer and P is the Ni x Ni window starting at column 2t of
        // Ptv[i]. With Ni = 8 and t = 3 that is columns 6 to 13, starting at element 48, so Ptv[i]
        // needs at least 2t + Ni columns and t must not be negative.
        const size_t column = 2 * static_cast<size_t>(t);
        for (size_t i = 0; i < c_.nsub; ++i) {
            const StateTables& b = tables_[i];
            const double* x = x_.data() + i * Ni;
            const double* v = sys_.vIn.data() + i * Mi;
            // Port 0 is also the snapshot of the old states: the second pass takes its coupling
            // sums from y0_, because x_ is being overwritten block by block by then.
            std::copy(x, x + Ni, y0_.data() + i * Ni);
            double* u = y1_.data() + i * Mi;
            if (!tv_) {
                // u_i = ((Z_i - K_i) x_i) + v_i
                ref::negate(s_[0], b.K.data(), Mi * Ni);
                // The sign is applied to K before the product, and as 0.0 - K, so a zero gain
                // gives +0.0 where a unary minus would give -0.0.
                ref::mul(s_[1], s_[0], x, Mi, Ni, 1);
                ref::add(u, s_[1], v, Mi);
            } else {
                P = sys_.Ptv[i].data.data() + Ni * column;
                // u_i = ((((Z_i - S_i(t)) (B_ii^T P_i(t))) A_ii) x_i) + v_i
                feedbackInverse(s_[0], b, i, P);
                ref::mul(s_[1], b.BiiT.data(), P, Mi, Ni, Ni);
                // Subtracting from zeros_ gives 0.0 - S element by element, the same arithmetic as
                // ref::negate in the stationary branch.
                ref::sub(s_[2], zeros_.data(), s_[0], Mi * Mi);
                ref::mul(s_[3], s_[2], s_[1], Mi, Mi, Ni);
                ref::mul(s_[4], s_[3], b.Aii(i, Ni), Mi, Ni, Ni);
                ref::mul(s_[5], s_[4], x, Mi, Ni, 1);
                ref::add(u, s_[5], v, Mi);
            }
        }
        // Starts only after the first pass has finished for all blocks, since the sum over B_ij
        // u_j needs the new control of each other subsystem.
        for (size_t i = 0; i < c_.nsub; ++i) {
            const StateTables& b = tables_[i];
            double* x = x_.data() + i * Ni;
            const double* v = sys_.vIn.data() + i * Mi;
            // Slots 0 and 1 hold the coupling sums until the final additions. Slot 2 is the
            // product buffer for both sums and is free again once they are done.
            double* sx = s_[0];
            double* su = s_[1];
            ref::interaction(sx, s_[2], b.Aband.data(), y0_.data(), Ni, i, c_.nsub, Ni);
            ref::interaction(su, s_[2], b.Bband.data(), y1_.data(), Ni, i, c_.nsub, Mi);
            // partial = B_ii v_i + (A_ii x_i + Sx)
            ref::mul(s_[2], b.Aii(i, Ni), x, Ni, Ni, 1);
            ref::mul(s_[3], b.Bii(i, Ni, Mi), v, Ni, Mi, 1);
            // The order of these additions fixes the rounding: A_ii x_i + Sx first, then B_ii v_i,
            // then minus the feedback, plus Su, plus the two inputs. Regrouping keeps the algebra
            // but can change the last bits.
            ref::add(s_[4], s_[2], sx, Ni);
            ref::add(s_[5], s_[3], s_[4], Ni);
            double* feedback = s_[6];
            if (!tv_) {
                ref::mul(feedback, b.BK.data(), x, Ni, Ni, 1);
            } else {
                // The inverse is formed again because slot 0 of the first pass kept only the last
                // block's value and has since been reused. The same inputs give the same result as
                // in the output law.
                P = sys_.Ptv[i].data.data() + Ni * column;
                // ((((B_ii S_i(t)) B_ii^T) P_i(t)) A_ii) x_i
                feedbackInverse(s_[7], b, i, P);
                ref::mul(s_[8], b.Bii(i, Ni, Mi), s_[7], Ni, Mi, Mi);
                ref::mul(s_[9], s_[8], b.BiiT.data(), Ni, Mi, Ni);
                ref::mul(s_[10], s_[9], P, Ni, Ni, Ni);
                ref::mul(s_[11], s_[10], b.Aii(i, Ni), Ni, Ni, Ni);
                ref::mul(feedback, s_[11], x, Ni, Ni, 1);
            }
            // From here only vector sums remain, and x has been read for the last time through
            // A_ii x_i and the feedback.
            ref::sub(s_[12], s_[5], feedback, Ni);
            ref::add(s_[13], s_[12], su, Ni);
            ref::add(s_[14], s_[13], sys_.dIn.data() + i * Ni, Ni);
            // The only write to the state. It has to stay last, because x points into x_ and the
            // terms above need the old value.
            ref::add(x, s_[14], sys_.optIn.data() + i * Ni, Ni);
        }
    }

private:
    // Must stay declared before s_, zeros_ and t_: members are initialized in declaration order
    // and the sizes of those buffers come from c_.
    Common c_;
    bool tv_;
    std::vector<StateTables> tables_;
    Scratch s_;
    Buffer zeros_;
    // Private to feedbackInverse, so calling it cannot disturb the numbered slots that hit() has
    // live.
    Buffer t_[3] = {Buffer(c_.order()), Buffer(c_.order()), Buffer(c_.order())};

    // (R_ii + (Q2ui)_ii + ((B_ii^T P) B_ii))^-1 into out.
    void feedbackInverse(double* out, const StateTables& b, size_t i, const double* P)
    {
        // t_[0] first holds B_ii^T P and is reused for R_ii + Q2ui_ii once t_[1] has absorbed it,
        // so the two products must come before the sum. As scalars, B = 2, P = 3, R = 1, Q2ui = 1
        // give 12 in t_[1], 2 in t_[0], 14 in t_[2] and 1/14 in out.
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        ref::mul(t_[0].data(), b.BiiT.data(), P, Mi, Ni, Ni);
        ref::mul(t_[1].data(), t_[0].data(), b.Bii(i, Ni, Mi), Mi, Ni, Mi);
        ref::add(t_[0].data(), b.Rii.data(), b.Q2uii.data(), Mi * Mi);
        ref::add(t_[2].data(), t_[0].data(), t_[1].data(), Mi * Mi);
        invertOrThrow(out, t_[2].data(), Mi, s_);
    }
};

// ---------------------------------------------------------------- adjblock

struct AdjointTables {
    Buffer Aband, Bband, Rband, Q1xband;  // Ni x n, Ni x m, Mi x m, Ni x n
    // AT and BT are transposes of the diagonal blocks A_ii and B_ii only; the coupling blocks are
    // used untransposed.
    Buffer Q2x, Q2u, R, Zero, Identity, AT, BT;
    Buffer S, BTP, Phi, Gamma, Theta;  // stationary only
    const double* Bii(size_t i, size_t Ni, size_t Mi) const { return Bband.data() + Ni * (i * Mi); }
};

// The state here is lambda. Couplings read xIn and uIn of the system rather than other blocks'
// outputs, so a block's result does not depend on the order in which blocks are visited, but its
// own output must precede its own update.
class AdjointReference : public ReferenceNetwork {
public:
    AdjointReference(const CoupledSystem& sys, bool timeVarying)
        : ReferenceNetwork(sys), c_(sys), tv_(timeVarying), s_(c_.order(), c_.Mi)
    {
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        for (size_t i = 0; i < c_.nsub; ++i) {
            AdjointTables t;
            t.Aband = rowBand(sys.A, i * Ni, Ni);
            t.Bband = rowBand(sys.B, i * Ni, Ni);
            t.Rband = rowBand(sys.R, i * Mi, Mi);
            t.Q1xband = rowBand(sys.Q1x, i * Ni, Ni);
            t.R = diagonalBlock(sys.R, i * Mi, Mi);
            t.Q2x = diagonalBlock(sys.Q2x, i * Ni, Ni);
            t.Q2u = diagonalBlock(sys.Q2u, i * Mi, Mi);
            t.Identity = identity(Ni);
            t.Zero.assign(Mi * Mi, 0.0);
            t.AT.resize(Ni * Ni);
            ref::transpose(t.AT.data(), t.Aband.data() + Ni * (i * Ni), Ni, Ni);
            t.BT.resize(Mi * Ni);
            ref::transpose(t.BT.data(), t.Bii(i, Ni, Mi), Ni, Mi);
            // Comes last because buildStationary reads Bband, R, Q2u, Identity, AT and BT from the
            // table.
            if (!tv_) buildStationary(t, i, diagonalBlock(sys.P, i * Ni, Ni));
            tables_.push_back(std::move(t));
        }
    }

    void hit(double t) override
    {
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        const size_t column = 2 * static_cast<size_t>(t);
        const double* xin = sys_.xIn.data();
        const double* uin = sys_.uIn.data();
        for (size_t i = 0; i < c_.nsub; ++i) {
            const AdjointTables& b = tables_[i];
            const double* lambda = x_.data() + i * Ni;
            std::copy(lambda, lambda + Ni, y0_.data() + i * Ni);
            double* y = y1_.data() + i * Mi;
            // z, w and a sit in slots 0, 1 and 8 because the two helpers write slots 10 to 15. A
            // value kept across those calls must stay outside that range.
            double* z = s_[0];
            double* w = s_[1];
            interactionVector(z, b, i);
            adjointW(w, b, i, lambda);
            double* a = s_[8];
            ref::add(a, z, sys_.dIn.data() + i * Ni, Ni);
            if (!tv_) {
                // y_i = (-S_i) w_i + (-S_i) ((B_ii^T P_ii) a_i)
                ref::sub(s_[2], b.Zero.data(), b.S.data(), Mi * Mi);
                // Algebraically this is -S_i (w_i + B_ii^T P_ii a_i), but the two products are
                // formed apart and then added, which fixes the rounding.
                ref::mul(s_[3], s_[2], w, Mi, Mi, 1);
                ref::mul(s_[4], b.BTP.data(), a, Mi, Ni, 1);
                ref::mul(s_[5], s_[2], s_[4], Mi, Mi, 1);
                ref::add(y, s_[3], s_[5], Mi);
            } else {
                const double* P = sys_.Ptv[i].data.data() + Ni * column;
                // S_i(t) and B_ii^T P_i(t) take the place of the stored S and BTP; the four
                // operations after them match the stationary branch.
                formInverse(s_[6], b, i, P);
                ref::mul(s_[7], b.BT.data(), P, Mi, Ni, Ni);
                ref::sub(s_[2], b.Zero.data(), s_[6], Mi * Mi);
                ref::mul(s_[3], s_[2], w, Mi, Mi, 1);
                ref::mul(s_[4], s_[7], a, Mi, Ni, 1);
                ref::mul(s_[5], s_[2], s_[4], Mi, Mi, 1);
                ref::add(y, s_[3], s_[5], Mi);
            }
        }
        for (size_t i = 0; i < c_.nsub; ++i) {
            const AdjointTables& b = tables_[i];
            double* lambda = x_.data() + i * Ni;
            const double* e = sys_.eIn.data() + i * Ni;
            const double* g = sys_.gIn.data() + i * Mi;
            const double* u = uin + i * Mi;
            double* sumRu = s_[0];
            double* sumQx = s_[1];
            double* q = s_[2];
            double* z = s_[3];
            // Both sums use slot 15 as product buffer, as do the helpers, so nothing may be kept
            // there.
            ref::interaction(sumRu, s_[15], b.Rband.data(), uin, Mi, i, c_.nsub, Mi);
            ref::interaction(sumQx, s_[15], b.Q1xband.data(), xin, Ni, i, c_.nsub, Ni);
            ref::mul(q, b.Q2x.data(), xin + i * Ni, Ni, Ni, 1);
            // Computed again because the first pass left only the last block's z in scratch. The
            // call overwrites slots 13 to 15, while the sums and q in slots 0 to 2 survive.
            interactionVector(z, b, i);
            // a_i = z_i + d_i, formed before the term it enters
            double* a = s_[16];
            ref::add(a, z, sys_.dIn.data() + i * Ni, Ni);
            double* f1 = s_[4];
            double* f2 = s_[5];
            double* f4 = s_[6];
            if (!tv_) {
                // Theta_i ((Q2u_ii u_i - g_i) - sum R) + ((((Phi_i lambda_i + Gamma_i a_i) - q_i) + e_i) + sum Q1x)
                ref::mul(s_[7], b.Phi.data(), lambda, Ni, Ni, 1);
                ref::mul(s_[8], b.Gamma.data(), a, Ni, Ni, 1);
                // f1 and f2 are joined before q is subtracted, whereas the time-varying branch
                // adds f2 near the end. With f1 = 0.1, f2 = 0.2, q = 0.3 and the other terms zero,
                // this order leaves about 5.6e-17 and the other about 2.8e-17, so the two forms
                // need not agree bit for bit even for equal P.
                ref::add(s_[9], s_[7], s_[8], Ni);
                ref::mul(s_[10], b.Q2u.data(), u, Mi, Mi, 1);
                ref::sub(s_[11], s_[10], g, Mi);
                ref::sub(s_[12], s_[11], sumRu, Mi);
                ref::mul(f4, b.Theta.data(), s_[12], Ni, Mi, 1);
                ref::sub(s_[13], s_[9], q, Ni);
                ref::add(s_[14], s_[13], e, Ni);
                // Slot 7 held Phi_i lambda_i, which slot 9 has absorbed, so it can be reused here.
                ref::add(s_[7], s_[14], sumQx, Ni);
                ref::add(s_[13], f4, s_[7], Ni);
                ref::add(lambda, s_[13], sys_.optIn.data() + i * Ni, Ni);
            } else {
                const double* P = sys_.Ptv[i].data.data() + Ni * column;
                double* s = s_[7];
                double* gfb = s_[8];
                // Kept in slot 7 until the Theta product near the end of the branch, so the steps
                // between must leave slot 7 alone.
                formInverse(s, b, i, P);
                // G_i(t) = (B_ii S_i(t)) B_ii^T with its own S_i(t)
                formInverse(s_[9], b, i, P);
                ref::mul(s_[10], b.Bii(i, Ni, Mi), s_[9], Ni, Mi, Mi);
                ref::mul(gfb, s_[10], b.BT.data(), Ni, Mi, Ni);
                // Phi_i(t) lambda_i
                ref::mul(s_[9], P, gfb, Ni, Ni, Ni);
                // I - P G, where G is the matrix in slot 8. Phi and Gamma both use G, but on
                // opposite sides of P, so neither product can stand in for the other.
                ref::sub(s_[10], b.Identity.data(), s_[9], Ni * Ni);
                ref::mul(s_[9], b.AT.data(), s_[10], Ni, Ni, Ni);
                ref::mul(f1, s_[9], lambda, Ni, Ni, 1);
                // Gamma_i(t) a_i
                ref::mul(s_[9], gfb, P, Ni, Ni, Ni);
                ref::sub(s_[10], b.Identity.data(), s_[9], Ni * Ni);
                ref::mul(s_[9], P, s_[10], Ni, Ni, Ni);
                ref::mul(s_[10], b.AT.data(), s_[9], Ni, Ni, Ni);
                ref::mul(f2, s_[10], a, Ni, Ni, 1);
                // f3 = (Q2u_ii u_i - g_i) - sum R
                ref::mul(s_[9], b.Q2u.data(), u, Mi, Mi, 1);
                ref::sub(s_[10], s_[9], g, Mi);
                ref::sub(s_[11], s_[10], sumRu, Mi);
                // Theta_i(t) f3 = (((A_ii^T P_i(t)) B_ii) S_i(t)) f3
                ref::mul(s_[9], b.AT.data(), P, Ni, Ni, Ni);
                ref::mul(s_[10], s_[9], b.Bii(i, Ni, Mi), Ni, Ni, Mi);
                // The product is built as a full Ni x Mi matrix before it meets f3, like the
                // stored Theta, rather than by applying the factors to the vector one at a time.
                ref::mul(s_[12], s_[10], s, Ni, Mi, Mi);
                ref::mul(f4, s_[12], s_[11], Ni, Mi, 1);
                // ((((f1 - q) + e) + sum Q1x) + f2) + f4
                ref::sub(s_[9], f1, q, Ni);
                ref::add(s_[10], s_[9], e, Ni);
                ref::add(s_[9], s_[10], sumQx, Ni);
                ref::add(s_[10], s_[9], f2, Ni);
                ref::add(s_[9], s_[10], f4, Ni);
                // lambda is replaced only now, after f1 was formed from its old value.
                ref::add(lambda, s_[9], sys_.optIn.data() + i * Ni, Ni);
            }
        }
    }

private:
    Common c_;
    bool tv_;
    std::vector<AdjointTables> tables_;
    Scratch s_;
    Buffer t_[3] = {Buffer(c_.order()), Buffer(c_.order()), Buffer(c_.order())};

    void buildStationary(AdjointTables& t, size_t i, const Buffer& P)
    {
        // The local buffers are allocated per call, which happens only during construction. They
        // alternate as source and target because the output of ref::mul must not overlap its
        // inputs.
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        const double* B = t.Bii(i, Ni, Mi);
        Buffer a(Ni * Ni), b(Ni * Ni), c(Ni * Ni);
        // S = (R_ii + Q2u_ii + (B^T P) B)^-1
        t.S.resize(Mi * Mi);
        formInverse(t.S.data(), t, i, P.data());
        t.BTP.resize(Mi * Ni);
        ref::mul(t.BTP.data(), t.BT.data(), P.data(), Mi, Ni, Ni);
        // Phi = A^T (I - ((P B) S) B^T)
        ref::mul(a.data(), P.data(), B, Ni, Ni, Mi);
        // Here the grouping is ((P B) S) B^T, while the time-varying law forms P ((B S) B^T). The
        // two are equal in exact arithmetic but may differ in the last bits.
        ref::mul(b.data(), a.data(), t.S.data(), Ni, Mi, Mi);
        ref::mul(a.data(), b.data(), t.BT.data(), Ni, Mi, Ni);
        ref::sub(b.data(), t.Identity.data(), a.data(), Ni * Ni);
        t.Phi.resize(Ni * Ni);
        ref::mul(t.Phi.data(), t.AT.data(), b.data(), Ni, Ni, Ni);
        // Gamma = A^T (P (I - ((B S) B^T) P))
        ref::mul(a.data(), B, t.S.data(), Ni, Mi, Mi);
        ref::mul(b.data(), a.data(), t.BT.data(), Ni, Mi, Ni);
        ref::mul(a.data(), b.data(), P.data(), Ni, Ni, Ni);
        ref::sub(b.data(), t.Identity.data(), a.data(), Ni * Ni);
        ref::mul(a.data(), P.data(), b.data(), Ni, Ni, Ni);
        t.Gamma.resize(Ni * Ni);
        ref::mul(t.Gamma.data(), t.AT.data(), a.data(), Ni, Ni, Ni);
        // Theta = ((A^T P) B) S
        ref::mul(a.data(), t.AT.data(), P.data(), Ni, Ni, Ni);
        ref::mul(b.data(), a.data(), B, Ni, Ni, Mi);
        t.Theta.resize(Ni * Mi);
        ref::mul(t.Theta.data(), b.data(), t.S.data(), Ni, Mi, Mi);
    }

    // (R_ii + Q2u_ii + ((B_ii^T P) B_ii))^-1 into out.
    void formInverse(double* out, const AdjointTables& b, size_t i, const double* P)
    {
        // Same staging as feedbackInverse, with Q2u in place of Q2ui: t_[0] is overwritten only
        // after t_[1] has been formed from it. `out` may be a numbered slot, since none of them is
        // an input here.
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        ref::mul(t_[0].data(), b.BT.data(), P, Mi, Ni, Ni);
        ref::mul(t_[1].data(), t_[0].data(), b.Bii(i, Ni, Mi), Mi, Ni, Mi);
        ref::add(t_[0].data(), b.R.data(), b.Q2u.data(), Mi * Mi);
        ref::add(t_[2].data(), t_[0].data(), t_[1].data(), Mi * Mi);
        invertOrThrow(out, t_[2].data(), Mi, s_);
    }

    // z_i = sum A_ij x_j + sum B_ij u_j
    void interactionVector(double* z, const AdjointTables& b, size_t i)
    {
        // Overwrites slots 13, 14 and 15, so z itself must be another slot. With a single
        // subsystem both sums are zero vectors.
        const size_t Ni = c_.Ni;
        ref::interaction(s_[13], s_[15], b.Aband.data(), sys_.xIn.data(), Ni, i, c_.nsub, Ni);
        ref::interaction(s_[14], s_[15], b.Bband.data(), sys_.uIn.data(), Ni, i, c_.nsub, c_.Mi);
        ref::add(z, s_[13], s_[14], Ni);
    }

    // w_i = ((B_ii^T lambda_i + g_i) + sum R_ij u_j) - Q2u_ii u_i
    void adjointW(double* w, const AdjointTables& b, size_t i, const double* lambda)
    {
        // Overwrites slots 10 to 15. The sum over R skips j = i, and the block's own control
        // enters only through the Q2u term, with a minus sign. For scalars B = 2, lambda = 3, g =
        // 1, a coupling sum of 4, Q2u = 0.5 and u = 2, w is ((6 + 1) + 4) - 1 = 10.
        const size_t Ni = c_.Ni, Mi = c_.Mi;
        const double* g = sys_.gIn.data() + i * Mi;
        const double* u = sys_.uIn.data() + i * Mi;
        ref::interaction(s_[10], s_[15], b.Rband.data(), sys_.uIn.data(), Mi, i, c_.nsub, Mi);
        ref::mul(s_[11], b.BT.data(), lambda, Mi, Ni, 1);
        ref::add(s_[12], s_[11], g, Mi);
        ref::add(s_[13], s_[12], s_[10], Mi);
        ref::mul(s_[14], b.Q2u.data(), u, Mi, Mi, 1);
        ref::sub(w, s_[13], s_[14], Mi);
    }
};

}  // namespace

ReferenceNetwork::ReferenceNetwork(const CoupledSystem& sys)
    : sys_(sys),
      x_(static_cast<std::size_t>(sys.n)),
      y0_(static_cast<std::size_t>(sys.n)),
      y1_(static_cast<std::size_t>(sys.m))
{
    // Runs before the derived class exists, so resetStates may rely only on sys_ and x_.
    resetStates();
}

std::unique_ptr<ReferenceNetwork> ReferenceNetwork::make(BlockKind kind, const CoupledSystem& sys)
{
    // The second argument selects the time-varying form, which reads Ptv on each hit where the
    // stationary form reads P once.
    switch (kind) {
        case BlockKind::State:
            return std::make_unique<StateReference>(sys, false);
        case BlockKind::StateTv:
            return std::make_unique<StateReference>(sys, true);
        case BlockKind::Adjoint:
            return std::make_unique<AdjointReference>(sys, false);
        case BlockKind::AdjointTv:
            return std::make_unique<AdjointReference>(sys, true);
    }
    // A kind that matches no case yields a null pointer rather than an exception, so a caller that
    // can pass one has to check.
    return nullptr;
}

void ReferenceNetwork::resetStates()
{
    // Only the states are restored; the output ports keep the values of the last hit until the
    // next one. Each initial vector is copied in full, so one longer than Ni would run into the
    // next block's states.
    for (std::int32_t i = 0; i < sys_.nsub; ++i) {
        const auto& x0 = sys_.initial[static_cast<std::size_t>(i)];
        std::copy(x0.begin(), x0.end(), x_.begin() + sys_.stateOffset(i));
    }
}

std::span<const double> ReferenceNetwork::states(std::int32_t i) const
{
    // A view into x_, not a copy: the next hit or reset changes what it shows.
    return std::span<const double>(x_).subspan(static_cast<std::size_t>(sys_.stateOffset(i)),
                                               static_cast<std::size_t>(sys_.Ni));
}

std::span<const double> ReferenceNetwork::output(std::int32_t i, int port) const
{
    // Port 0 gives Ni values and any other port number gives the Mi values of port 1. After a hit,
    // port 0 shows the state from before the update, while states(i) shows the one after it.
    if (port == 0) {
        return std::span<const double>(y0_).subspan(static_cast<std::size_t>(sys_.stateOffset(i)),
                                                    static_cast<std::size_t>(sys_.Ni));
    }
    return std::span<const double>(y1_).subspan(static_cast<std::size_t>(sys_.controlOffset(i)),
                                                static_cast<std::size_t>(sys_.Mi));
}

}  // namespace blocksim::bench
