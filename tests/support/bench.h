// Small helpers shared by the tests that drive blocks through the engine.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/block_instance.h"
#include "engine/base/dense_matrix.h"

namespace blocksim::test {

inline DenseMatrix rows(std::initializer_list<std::initializer_list<double>> values)
{
    DenseMatrix m;
    m.rows = static_cast<std::int32_t>(values.size());
    m.cols = m.rows == 0 ? 0 : static_cast<std::int32_t>(values.begin()->size());
    m.data.assign(static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols), 0.0);
    std::int32_t r = 0;
    for (const auto& row : values) {
        std::int32_t c = 0;
        for (double v : row) m.at(r, c++) = v;
        ++r;
    }
    return m;
}

inline DenseMatrix row(std::initializer_list<double> values)
{
    return rows({values});
}

inline DenseMatrix scalar(double v)
{
    return rows({{v}});
}

inline DenseMatrix zeros(std::int32_t r, std::int32_t c)
{
    return DenseMatrix(r, c, 0.0);
}

inline DenseMatrix eye(std::int32_t n)
{
    DenseMatrix m(n, n, 0.0);
    for (std::int32_t k = 0; k < n; ++k) m.at(k, k) = 1.0;
    return m;
}

inline std::string libraryDir()
{
    return BLOCKSIM_TEST_LIB_DIR;
}

inline std::string fixtureDir()
{
    return BLOCKSIM_TEST_FIXTURE_DIR;
}

// Loads `name`.so from the build's block folder, or the fixture folder.
inline std::shared_ptr<SFunctionLibrary> loadLibrary(const std::string& name)
{
    static SFunctionLoader loader({libraryDir(), fixtureDir()});
    return loader.load(name);
}

inline std::unique_ptr<BlockInstance> makeBlock(const std::string& sfunction, const std::vector<DenseMatrix>& params,
                                                const std::string& name = "b")
{
    auto block = std::make_unique<BlockInstance>(loadLibrary(sfunction), name);
    block->setParameters(params);
    return block;
}

// A block's states, outputs or any span of doubles as a vector.
inline std::vector<double> values(std::span<const double> s)
{
    return {s.begin(), s.end()};
}

// PWork slot k of a block as a plain matrix (a copy).
inline DenseMatrix slot(const BlockInstance& b, std::int32_t k)
{
    const auto* a = static_cast<const mxArray*>(b.pwork()[static_cast<std::size_t>(k)]);
    DenseMatrix m(static_cast<std::int32_t>(mxGetM(a)), static_cast<std::int32_t>(mxGetN(a)));
    std::copy_n(mxGetPr(a), m.size(), m.data.begin());
    return m;
}

// Defined symbols in the dynamic table of a library, as nm -D --defined-only lists them.
std::vector<std::string> definedDynamicSymbols(const std::string& path);

}  // namespace blocksim::test
