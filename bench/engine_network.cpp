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

EngineNetwork::EngineNetwork(BlockKind kind, const CoupledSystem& sys) : sys_(sys)
{
    SFunctionLoader loader(sfunctionSearchPath({}));
    auto library = loader.load(sfunctionName(kind));
    zeros_.assign(static_cast<std::size_t>(std::max(sys.n, sys.m)), 0.0);
    for (std::int32_t i = 0; i < sys.nsub; ++i) {
        auto block = std::make_unique<BlockInstance>(library, "sub" + std::to_string(i + 1));
        block->setParameters(blockParameters(kind, sys, i), parameters_);
        expectOk(block->initializeSizes(), *block, "mdlInitializeSizes");
        blocks_.push_back(std::move(block));
    }
    // Ports after sizing, when every output buffer has its final place.
    const auto x = concatenated(blocks_, 0);
    const auto u = concatenated(blocks_, 1);
    for (auto& b : blocks_) {
        if (isAdjoint(kind)) {
            b->connectInput(0, zeros_.data(), static_cast<std::size_t>(sys.n));  // e
            b->connectInputPointers(1, pointersTo(sys.xIn));
            b->connectInputPointers(2, pointersTo(sys.gIn));
            b->connectInputPointers(3, pointersTo(sys.uIn));
        } else {
            b->connectInput(0, zeros_.data(), static_cast<std::size_t>(sys.Mi));  // v
            b->connectInputPointers(1, x);
            b->connectInputPointers(2, u);
        }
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
    for (auto& b : blocks_) {
        CallOutcome out = b->update(t);
        if (!out.ok()) expectOk(out, *b, "mdlUpdate");
    }
}

void EngineNetwork::resetStates()
{
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        auto x = blocks_[i]->mutableStates();
        std::copy(sys_.initial[i].begin(), sys_.initial[i].end(), x.begin());
    }
}

}  // namespace blocksim::bench
