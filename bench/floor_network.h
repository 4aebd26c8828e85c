// The floor: the laws of a block network as fast as they can be written
// without allocation, for comparison with the engine. Sizes N_i and M_i are
// template arguments, every per-run invariant is formed once, every value a
// callback forms twice is formed once, and the couplings are read from
// contiguous row bands. The operations, their order and grouping, and so the
// bits, are the blocks'.
#pragma once

#include <memory>

#include "bench/reference_network.h"

namespace blocksim::bench {

// Built for N_i = 8, M_i = 4 (the networks of this directory); any other
// size throws std::invalid_argument.
std::unique_ptr<ReferenceNetwork> makeFloorNetwork(BlockKind kind, const CoupledSystem& sys);

}  // namespace blocksim::bench
