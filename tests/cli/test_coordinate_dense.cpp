// The coordination's eigenvalues of a diagonal matrix, taken without LAPACK, against
// LAPACK's own: bit for bit, on sizes past its blocked reduction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "coord/dense.h"

// Builds random diagonal matrices, gives each one to coord::symmetricEigenvalues and to LAPACK's
// dsyev, and compares the two value arrays as raw bytes. The two trailing lengths in the
// declaration are the hidden arguments a Fortran compiler adds for character parameters.
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                       double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);

namespace blocksim::test {
namespace {

// Takes its matrix by value because dsyev overwrites the array it is given; the caller's copy
// stays as it was.
std::vector<double> lapackEigenvalues(DenseMatrix a)
{
    const int n = a.rows;
    std::vector<double> w(static_cast<std::size_t>(n));
    int info = 0, lwork = -1;
    double query = 0;
    // With lwork at -1, dsyev computes nothing and writes the best workspace size into query.
    dsyev_("N", "L", &n, a.data.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("N", "L", &n, a.data.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    return w;
}

TEST(CoordinateDense, DiagonalEigenvaluesAreLapacksBits)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-90, 90);
    for (int n : {1, 3, 40, 100}) {
        for (bool zeros : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (zeros ? " with zeros" : ""));
            DenseMatrix D(n, n);
            for (int k = 0; k < n; ++k) D.at(k, k) = mantissa(random) * std::ldexp(1.0, exponent(random));
            // Repeated values, and zeros of both signs (those go to LAPACK).
            if (n > 3) D.at(1, 1) = D.at(2, 2);
            // Indices 0 and 3 need n above 3, so at sizes 1 and 3 the second pass only draws new
            // random values.
            if (zeros && n > 3) {
                D.at(0, 0) = -0.0;
                D.at(3, 3) = 0.0;
            }
            std::vector<double> values;
            ASSERT_TRUE(coord::symmetricEigenvalues(D, values));
            const std::vector<double> expected = lapackEigenvalues(D);
            ASSERT_EQ(values.size(), expected.size());
            // memcmp tells -0.0 from 0.0, which a comparison with == would accept as equal.
            EXPECT_EQ(std::memcmp(values.data(), expected.data(), values.size() * sizeof(double)), 0);
        }
    }
}

}  // namespace
}  // namespace blocksim::test
