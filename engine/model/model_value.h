// A model value: one matrix, materialised once and shared by every workspace
// entry, block and parameter that names it. Copying a ModelValue copies a pointer.
#pragma once

#include <memory>

#include "engine/base/dense_matrix.h"

namespace blocksim {

class ModelValue {
public:
    // The 0x0 matrix.
    ModelValue() : matrix_(empty()) {}
    // A fresh value holding `matrix`.
    ModelValue(DenseMatrix matrix) : matrix_(std::make_shared<const DenseMatrix>(std::move(matrix))) {}
    // A value whose owner may change its elements between runs (never its shape).
    explicit ModelValue(std::shared_ptr<const DenseMatrix> shared) : matrix_(std::move(shared)) {}

    const DenseMatrix& operator*() const { return *matrix_; }
    const DenseMatrix* operator->() const { return matrix_.get(); }
    operator const DenseMatrix&() const { return *matrix_; }
    // True when both name the one matrix (not merely equal ones).
    bool shares(const ModelValue& other) const { return matrix_ == other.matrix_; }

private:
    std::shared_ptr<const DenseMatrix> matrix_;
    static const std::shared_ptr<const DenseMatrix>& empty()
    {
        static const std::shared_ptr<const DenseMatrix> none = std::make_shared<const DenseMatrix>();
        return none;
    }
};

}  // namespace blocksim
