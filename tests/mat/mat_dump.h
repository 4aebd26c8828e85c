// Every variable of a MAT file as matio reads it, dumped to bytes for comparisons.
#pragma once

#include <gtest/gtest.h>
#include <matio.h>

#include <string>
#include <vector>

namespace blocksim {

// Everything matio reports about a variable, recursively, as bytes: two files whose
// variables dump equal hold the same classes, sizes, flags and values bit for bit.
inline void dump(const matvar_t* v, std::string& out)
{
    // The header comes first, so a difference in class, type, flags or size shows up even when no
    // data bytes follow. A missing name is written as an empty one. A dump starts with "<name ",
    // which callers can match to find a variable.
    out += "<" + std::string(v->name ? v->name : "") + " c" + std::to_string(v->class_type) + " t" +
           std::to_string(v->data_type) + " x" + std::to_string(v->isComplex) + " l" + std::to_string(v->isLogical) +
           " g" + std::to_string(v->isGlobal) + " z" + std::to_string(v->compression) + " r" + std::to_string(v->rank);
    for (int k = 0; k < v->rank; ++k) out += " " + std::to_string(v->dims[k]);
    out += ">";
    // matio's accessors for cells and struct fields take a non-const pointer; the variable is only
    // read here.
    matvar_t* mv = const_cast<matvar_t*>(v);
    // The element count is the product of the dimensions, so a 2 x 0 variable gives 0 elements and
    // its dump ends after the header.
    std::size_t elements = 1;
    for (int k = 0; k < v->rank; ++k) elements *= v->dims[k];
    const std::size_t bytes = elements * static_cast<std::size_t>(v->data_size);
    if (v->class_type == MAT_C_CELL) {
        const std::size_t n = elements;
        for (std::size_t k = 0; k < n; ++k) dump(Mat_VarGetCell(mv, static_cast<int>(k)), out);
    } else if (v->class_type == MAT_C_STRUCT) {
        const unsigned fields = Mat_VarGetNumberOfFields(mv);
        char* const* names = Mat_VarGetStructFieldnames(v);
        // The field name goes before each value, so a renamed or reordered field changes the dump
        // too.
        for (std::size_t e = 0; e < elements; ++e) {
            for (unsigned f = 0; f < fields; ++f) {
                out += names[f];
                dump(Mat_VarGetStructFieldByIndex(mv, f, e), out);
            }
        }
    } else if (v->class_type == MAT_C_SPARSE) {
        // Sparse data has its own lengths: the dimensions would count the zeros that are not
        // stored.
        const auto* s = static_cast<const mat_sparse_t*>(v->data);
        out.append(reinterpret_cast<const char*>(s->ir), s->nir * sizeof(mat_uint32_t));
        out.append(reinterpret_cast<const char*>(s->jc), s->njc * sizeof(mat_uint32_t));
        out.append(static_cast<const char*>(s->data), s->ndata * Mat_SizeOf(v->data_type));
    } else if (v->isComplex) {
        // Real and imaginary parts are two separate arrays, each of the full byte count.
        const auto* c = static_cast<const mat_complex_split_t*>(v->data);
        out.append(static_cast<const char*>(c->Re), bytes);
        out.append(static_cast<const char*>(c->Im), bytes);
    } else if (v->data != nullptr) {
        out.append(static_cast<const char*>(v->data), bytes);
    }
}

inline std::vector<std::string> dumpAll(const std::string& path)
{
    std::vector<std::string> out;
    mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    EXPECT_NE(mat, nullptr) << path;
    // EXPECT_NE has only recorded the failure; the null handle must not reach the reads below.
    if (mat == nullptr) return out;
    while (matvar_t* v = Mat_VarReadNext(mat)) {
        out.emplace_back();
        // Variables are dumped in file order, so two results can be compared index by index.
        dump(v, out.back());
        Mat_VarFree(v);
    }
    Mat_Close(mat);
    return out;
}

}  // namespace blocksim
