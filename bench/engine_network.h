// The network run through the engine: one block instance per subsystem, each
// loaded from its library, wired as a model wires them.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "bench/system.h"
#include "engine/block_instance.h"

namespace blocksim::bench {

class EngineNetwork {
public:
    EngineNetwork(BlockKind kind, const CoupledSystem& sys);
    ~EngineNetwork();
    EngineNetwork(const EngineNetwork&) = delete;
    EngineNetwork& operator=(const EngineNetwork&) = delete;

    // mdlOutputs of every block, then mdlUpdate of every block; throws on a
    // block error.
    void hit(double t);
    void resetStates();

    std::span<const double> states(std::int32_t i) const { return blocks_[static_cast<std::size_t>(i)]->states(); }
    std::span<const double> output(std::int32_t i, int port) const
    {
        return blocks_[static_cast<std::size_t>(i)]->output(port);
    }

private:
    const CoupledSystem& sys_;
    ParameterPool parameters_;  // shared as the engine shares a model's equal values
    std::vector<std::unique_ptr<BlockInstance>> blocks_;
};

}  // namespace blocksim::bench
