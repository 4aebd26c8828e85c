// The partition of a random test network: nsub subsystems of 1 to 3 states and
// 1 or 2 controls, with their offsets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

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

}  // namespace blocksim::test
