// A shared module with the linked LAPACK inside, as an extension module of a
// scripting language has it: loaded into a process that may hold another BLAS.
#include <cstring>

#include "riccati/riccati.h"

// P for A (n x n), B (n x m), Q = I, R = I, column-major; 0 on success.
extern "C" __attribute__((visibility("default"))) int blocksimProbeDare(int n, int m, const double* a, const double* b,
                                                                        double* p)
{
    try {
        blocksim::DenseMatrix A(n, n), B(n, m), Q(n, n), R(m, m);
        std::memcpy(A.data.data(), a, A.size() * sizeof(double));
        std::memcpy(B.data.data(), b, B.size() * sizeof(double));
        for (int i = 0; i < n; ++i) Q.at(i, i) = 1.0;
        for (int i = 0; i < m; ++i) R.at(i, i) = 1.0;
        const blocksim::DenseMatrix P = blocksim::solveDare(A, B, Q, R);
        std::memcpy(p, P.data.data(), P.size() * sizeof(double));
        return 0;
    } catch (...) {
        return 1;
    }
}
