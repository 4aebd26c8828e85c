// The floor: the laws of a block network as fast as they can be written
// without allocation, for comparison with the engine. Sizes N_i and M_i are
// template arguments, every per-run invariant is formed once, every value a
// callback forms twice is formed once, and the couplings are read from
// contiguous row bands. The operations, their order and grouping, and so the
// bits, are the blocks' (floor_laws.h).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "bench/system.h"

namespace blocksim::bench {

class FloorNetwork {
public:
    virtual ~FloorNetwork() = default;

    // Every block's output law, then every block's update law.
    virtual void hit(double t) = 0;
    void resetStates();

    std::span<const double> states(std::int32_t i) const;
    std::span<const double> output(std::int32_t i, int port) const;

protected:
    explicit FloorNetwork(const CoupledSystem& sys);
    const CoupledSystem& sys_;
    std::vector<double> x_;   // block states, subsystem i at stateOffset(i)
    std::vector<double> y0_;  // output port 0 of every block, concatenated
    std::vector<double> y1_;  // output port 1 of every block, concatenated
};

// Built for N_i = 8, M_i = 4 (the networks of this directory); any other
// size throws std::invalid_argument.
std::unique_ptr<FloorNetwork> makeFloorNetwork(BlockKind kind, const CoupledSystem& sys);

}  // namespace blocksim::bench
