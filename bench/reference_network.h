// The limit: the laws of a block network computed over preallocated buffers,
// with no kernel, no runtime and no engine, in the blocks' operation order.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "bench/system.h"

namespace blocksim::bench {

class ReferenceNetwork {
public:
    static std::unique_ptr<ReferenceNetwork> make(BlockKind kind, const CoupledSystem& sys);
    virtual ~ReferenceNetwork() = default;

    // Every block's output law, then every block's update law.
    virtual void hit(double t) = 0;
    void resetStates();

    std::span<const double> states(std::int32_t i) const;
    std::span<const double> output(std::int32_t i, int port) const;

protected:
    explicit ReferenceNetwork(const CoupledSystem& sys);
    const CoupledSystem& sys_;
    std::vector<double> x_;   // block states, subsystem i at stateOffset(i)
    std::vector<double> y0_;  // output port 0 of every block, concatenated
    std::vector<double> y1_;  // output port 1 of every block, concatenated
};

}  // namespace blocksim::bench
