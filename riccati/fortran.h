// LAPACK and SLICOT routines the solver calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

// Fortran routines: every argument by pointer, one hidden length per CHARACTER
// argument appended at the end (gfortran passes them as size_t).
extern "C" {
// Solves an algebraic Riccati equation through the deflating subspace of an extended pencil. The
// closed-loop eigenvalues come back as ratios (alfar + i alfai) / beta. bwork is a Fortran LOGICAL
// array, declared here as int.
void sb02od_(const char* dico, const char* jobb, const char* fact, const char* uplo, const char* jobl, const char* sort,
             const int* n, const int* m, const int* p, const double* a, const int* lda, const double* b, const int* ldb,
             const double* q, const int* ldq, const double* r, const int* ldr, const double* l, const int* ldl,
             double* rcond, double* x, const int* ldx, double* alfar, double* alfai, double* beta, double* s,
             const int* lds, double* t, const int* ldt, double* u, const int* ldu, const double* tol, int* iwork,
             double* dwork, const int* ldwork, int* bwork, int* info, std::size_t dico_len, std::size_t jobb_len,
             std::size_t fact_len, std::size_t uplo_len, std::size_t jobl_len, std::size_t sort_len);

// Solves a Lyapunov equation. c holds the right-hand side on entry and the solution on exit,
// solved for scale * C with scale at most 1 to avoid overflow, so scale must be divided out.
void sb03md_(const char* dico, const char* job, const char* fact, const char* trana, const int* n, double* a,
             const int* lda, double* u, const int* ldu, double* c, const int* ldc, double* scale, double* sep,
             double* ferr, double* wr, double* wi, int* iwork, double* dwork, const int* ldwork, int* info,
             std::size_t dico_len, std::size_t job_len, std::size_t fact_len, std::size_t trana_len);

// Destroys a unless a job option returns vectors in it. s comes back in descending order, which
// lets rangeOf stop at the first value not above its tolerance.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);

// Overwrites both a and b. beta may be zero for an infinite eigenvalue, so test it before
// dividing.
void dggev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* b, const int* ldb,
            double* alphar, double* alphai, double* beta, double* vl, const int* ldvl, double* vr, const int* ldvr,
            double* work, const int* lwork, int* info, std::size_t jobvl_len, std::size_t jobvr_len);

// Overwrites a. A complex pair takes consecutive entries, positive imaginary part first.
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr, double* wi,
            double* vl, const int* ldvl, double* vr, const int* ldvr, double* work, const int* lwork, int* info,
            std::size_t jobvl_len, std::size_t jobvr_len);

// Reads only the uplo triangle and returns w ascending, so the largest modulus is at one end.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);

// With sense "E", rconde needs both left and right eigenvectors, so jobvl and jobvr must both be
// "V".
void dgeevx_(const char* balanc, const char* jobvl, const char* jobvr, const char* sense, const int* n, double* a,
             const int* lda, double* wr, double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr, int* ilo,
             int* ihi, double* scale, double* abnrm, double* rconde, double* rcondv, double* work, const int* lwork,
             int* iwork, int* info, std::size_t balanc_len, std::size_t jobvl_len, std::size_t jobvr_len,
             std::size_t sense_len);
}

// The routines read and write integers through pointers, so another width would corrupt
// dimensions, info and iwork.
static_assert(sizeof(int) == 4, "Fortran INTEGER is 4 bytes");
// Lets int32_t matrix dimensions be copied into int arguments without narrowing.
static_assert(std::numeric_limits<int>::max() >= std::numeric_limits<std::int32_t>::max());
