// The riccati command's checks of its arguments and its extra results, shared
// with the Python module so that both refuse the same inputs in the same words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/dense_matrix.h"
#include "riccati/riccati.h"

namespace blocksim::cli {

// A partition vector (--N, --M): whole numbers, each at least `least`.
std::vector<std::int32_t> partitionOption(const std::string& option, const DenseMatrix& V, int least);

// --horizon: a whole number of samples, at least 1.
std::int64_t seriesHorizon(const std::string& text);

// --order: 'forward' or 'reversed'.
void checkSeriesOrder(const std::string& order);

// Before a long run: the layout holds A's size (a whole system's series), and
// a model file could read a series of K samples back.
void checkSeriesSize(const DenseMatrix& A, bool local, std::int64_t K, const std::string& horizonText);

// What --gain, --poles and --report add to P; report implies the other two.
struct DareExtras {
    std::optional<DenseMatrix> K, poles;
    double spectralRadius = 0.0;
    std::vector<double> residual, condition, refinementSteps;  // one per part
};

DareExtras dareExtras(bool gain, bool poles, bool report, const DenseMatrix& A, const DenseMatrix& B,
                      const DenseMatrix& K, const std::vector<DareSolution>& parts);

}  // namespace blocksim::cli
