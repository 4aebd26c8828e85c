/*
 * Builds one block instance per subsystem of a coupled system and drives them together, one hit at
 * a time. The constructor loads a single library for the chosen kind, sizes all blocks, wires
 * their inputs and only then initialises them. Adjoint blocks read fixed vectors of the system;
 * the other kind reads the outputs of the whole network, so its blocks feed each other. A failed
 * callback ends in an exception naming the block.
 */
#include "bench/engine_network.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace blocksim::bench {

namespace {

void expectOk(const CallOutcome& outcome, const BlockInstance& block, const char* callback)
{
    if (!outcome.ok()) {
        throw std::runtime_error(block.name() + " (" + block.library().name + ") " + callback + ": " + outcome.message);
    }
}

// Collects addresses, not values, in block order, so a reader follows the outputs as they change.
// The output buffers must not move afterwards.
std::vector<const double*> concatenated(const std::vector<std::unique_ptr<BlockInstance>>& blocks, int port)
{
    std::vector<const double*> ptrs;
    for (const auto& b : blocks)
        for (const double& v : b->output(port)) ptrs.push_back(&v);
    return ptrs;
}

std::vector<const double*> pointersTo(const std::vector<double>& values)
{
    std::vector<const double*> ptrs;
    for (const double& v : values) ptrs.push_back(&v);
    return ptrs;
}

}  // namespace

// The blocks are connected to the vectors inside sys, so sys must outlive the network and its
// vectors must keep their storage.
EngineNetwork::EngineNetwork(BlockKind kind, const CoupledSystem& sys) : sys_(sys)
{
    SFunctionLoader loader(sfunctionSearchPath({}));
    auto library = loader.load(sfunctionName(kind));
    for (std::int32_t i = 0; i < sys.nsub; ++i) {
        auto block = std::make_unique<BlockInstance>(library, "sub" + std::to_string(i + 1));
        block->setParameters(blockParameters(kind, sys, i), parameters_);
        expectOk(block->initializeSizes(), *block, "mdlInitializeSizes");
        blocks_.push_back(std::move(block));
    }
    // Ports after sizing, when every output buffer has its final place.
    const auto x = concatenated(blocks_, 0);
    const auto u = concatenated(blocks_, 1);
    const auto n = static_cast<std::size_t>(sys.n);
    const auto Ni = static_cast<std::size_t>(sys.Ni);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        auto& b = blocks_[i];
        // Counts the ports as they are wired: d lands on port 4 and the optional input on 5 for an
        // adjoint block, on 3 and 4 otherwise.
        int port = 0;
        if (isAdjoint(kind)) {
            b->connectInput(port++, sys.eIn.data(), n);
            b->connectInputPointers(port++, pointersTo(sys.xIn));
            b->connectInputPointers(port++, pointersTo(sys.gIn));
            b->connectInputPointers(port++, pointersTo(sys.uIn));
        } else {
            // Block i gets its own Mi values: with Mi = 2, block 2 starts at element 4.
            b->connectInput(port++, sys.vIn.data() + i * static_cast<std::size_t>(sys.Mi),
                            static_cast<std::size_t>(sys.Mi));
            b->connectInputPointers(port++, x);
            b->connectInputPointers(port++, u);
        }
        b->connectInput(port++, sys.dIn.data(), n);              // d
        b->connectInput(port++, sys.optIn.data() + i * Ni, Ni);  // the optional input
    }
    for (auto& b : blocks_) expectOk(b->initializeSampleTimes(), *b, "mdlInitializeSampleTimes");
    for (auto& b : blocks_) expectOk(b->initializeConditions(), *b, "mdlInitializeConditions");
}

EngineNetwork::~EngineNetwork()
{
    for (auto& b : blocks_) b->terminate();
}

void EngineNetwork::hit(double t)
{
    for (auto& b : blocks_) {
        CallOutcome out = b->outputs(t);
        if (!out.ok()) expectOk(out, *b, "mdlOutputs");
    }
    // A second sweep, so that every block has computed its outputs for t before any state is
    // updated.
    for (auto& b : blocks_) {
        CallOutcome out = b->update(t);
        if (!out.ok()) expectOk(out, *b, "mdlUpdate");
    }
}

void EngineNetwork::resetStates()
{
    // Only the states are rewritten; output buffers keep their last values until the next hit.
    // Each initial vector must fit its block's states.
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        auto x = blocks_[i]->mutableStates();
        std::copy(sys_.initial[i].begin(), sys_.initial[i].end(), x.begin());
    }
}

}  // namespace blocksim::bench
