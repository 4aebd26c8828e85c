// Shared by the random test networks: their partition (nsub subsystems of 1 to 3
// states and 1 or 2 controls, with their offsets) and pieces of their model text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/dense_matrix.h"
#include "engine/model/matrix_format.h"

namespace blocksim::test {

struct RandomPartition {
    std::vector<int> N, M;    // states and controls per subsystem
    std::vector<int> so, co;  // their offsets, nsub + 1 each (the last is n or m)
    int n = 0, m = 0;
};

inline RandomPartition drawPartition(std::mt19937_64& rng, int nsub)
{
    std::uniform_int_distribution<int> states(1, 3), controls(1, 2);
    RandomPartition p;
    for (int i = 0; i < nsub; ++i) {
        p.N.push_back(states(rng));
        p.M.push_back(controls(rng));
        p.n += p.N.back();
        p.m += p.M.back();
    }
    p.so.assign(1, 0);
    p.co.assign(1, 0);
    for (int i = 0; i < nsub; ++i) {
        p.so.push_back(p.so.back() + p.N[static_cast<std::size_t>(i)]);
        p.co.push_back(p.co.back() + p.M[static_cast<std::size_t>(i)]);
    }
    return p;
}

// The subsystem whose rows (offsets `off`) hold element k.
inline int subsystemAt(const std::vector<int>& off, int k)
{
    return static_cast<int>(std::upper_bound(off.begin(), off.end(), k) - off.begin()) - 1;
}

// Quoted, as the model file takes it; the shortest text reads back to the same bits.
inline std::string literal(const DenseMatrix& m)
{
    return "\"" + formatMatrixLiteral(m, NumberDigits::Shortest) + "\"";
}

// The muxes x, u (of the s<i> blocks) and xt, ut (of the t<i> blocks) that feed every
// block the whole network's states and controls.
inline void writeStateMuxes(std::ostream& y, int nsub)
{
    for (const char* group : {"s", "t"}) {
        const std::string suffix = std::string(group) == "s" ? "" : "t";
        y << "  - {name: x" << suffix << ", mux: [";
        for (int i = 0; i < nsub; ++i) y << (i ? ", " : "") << group << i;
        y << "]}\n  - {name: u" << suffix << ", mux: [";
        for (int i = 0; i < nsub; ++i) y << (i ? ", " : "") << "\"" << group << i << ":1\"";
        y << "]}\n";
    }
}

}  // namespace blocksim::test
