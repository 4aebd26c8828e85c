#include "engine/simulation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace blocksim {

namespace {

std::string shortNumber(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

const char* kindText(CallOutcome::Kind kind)
{
    return kind == CallOutcome::Kind::Ok ? "ok" : kind == CallOutcome::Kind::ErrorStatus ? "error status" : "error call";
}

}  // namespace

// ---------------------------------------------------------------- CSV

void CsvWriter::number(double v)
{
    const char* text = buffer_;
    std::size_t length = 0;
    if (std::isnan(v)) {
        text = "NaN";
        length = 3;
    } else if (std::isinf(v)) {
        text = v > 0 ? "Inf" : "-Inf";
        length = v > 0 ? 3 : 4;
    } else {
        auto r = std::to_chars(buffer_, buffer_ + sizeof buffer_, v, std::chars_format::general, 17);
        length = static_cast<std::size_t>(r.ptr - buffer_);
    }
    if (std::fwrite(text, 1, length, out_) != length) failed_ = true;
}

void CsvWriter::header(const std::vector<std::string>& cells)
{
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k != 0) std::fputc(',', out_);
        std::fputs(cells[k].c_str(), out_);
    }
    if (std::fputc('\n', out_) == EOF) failed_ = true;
}

void CsvWriter::row(double t, const std::vector<const double*>& values)
{
    number(t);
    for (const double* v : values) {
        std::fputc(',', out_);
        number(*v);
    }
    if (std::fputc('\n', out_) == EOF) failed_ = true;
}

void CsvWriter::flush()
{
    if (std::fflush(out_) != 0) failed_ = true;
}

// ---------------------------------------------------------------- resolution

struct Simulation::Resolved {
    std::map<std::string, std::size_t> byName;
    // Element pointers of every signal that has been resolved, by "block:port".
    std::map<std::pair<std::size_t, int>, std::vector<const double*>> signals;
    std::vector<std::vector<double>> sourceBuffers;  // per model block (sources only)
    std::vector<std::size_t> signalSources;          // model block indices of `signal` blocks
    std::vector<const double*> logged;
    std::vector<std::string> header;
};

Simulation::Simulation(Model model, SimulationOptions options)
    : model_(std::move(model)),
      options_(std::move(options)),
      loader_(sfunctionSearchPath(options_.sfunctionPath)),
      resolved_(std::make_unique<Resolved>())
{
    instances_.resize(model_.blocks.size());
    conditionsStarted_.assign(model_.blocks.size(), false);
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) resolved_->byName[model_.blocks[k].name] = k;
}

Simulation::~Simulation()
{
    terminate();
}

void Simulation::modelError(SourceLocation where, const std::string& block, const std::string& field,
                            const std::string& message) const
{
    throw EngineError(2, formatModelError(model_.file, where, block, field, message));
}

void Simulation::blockError(std::size_t index, std::int32_t request, const CallOutcome& outcome, double t,
                            bool withTime)
{
    const ModelBlock& b = model_.blocks[index];
    std::string text = "error in '" + b.name + "' (" + b.sfunction + ")";
    if (withTime) text += " at t=" + shortNumber(t);
    text += " in " + std::string(blocksimRequestName(request)) + ": " + outcome.message;
    throw EngineError(1, text);
}

CallOutcome Simulation::callBlock(std::size_t index, std::int32_t request, double t)
{
    CallOutcome outcome = instances_[index]->call(request, t);
    if (options_.callLog != nullptr) {
        const ModelBlock& b = model_.blocks[index];
        const bool atHit = request == BLOCKSIM_REQ_OUTPUTS || request == BLOCKSIM_REQ_UPDATE;
        std::fprintf(options_.callLog, "blocksim: call '%s' (%s) %s%s%s: %s%s%s\n", b.name.c_str(),
                     b.sfunction.c_str(), blocksimRequestName(request), atHit ? " t=" : "",
                     atHit ? shortNumber(t).c_str() : "", kindText(outcome.kind), outcome.ok() ? "" : ": ",
                     outcome.message.c_str());
    }
    return outcome;
}

void Simulation::size()
{
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        const ModelBlock& b = model_.blocks[k];
        if (b.kind != BlockKind::SFunction) continue;
        std::shared_ptr<SFunctionLibrary> lib;
        try {
            lib = loader_.load(b.sfunction);
        } catch (const LoadError& e) {
            modelError(b.sfunctionWhere, b.name, "sfunction", e.what());
        }
        instances_[k] = std::make_unique<BlockInstance>(lib, b.name);
        BlockInstance& inst = *instances_[k];
        inst.setParameters(b.parameters, parameters_);
        CallOutcome out = callBlock(k, BLOCKSIM_REQ_INITIALIZE_SIZES, 0.0);
        if (!out.ok()) blockError(k, BLOCKSIM_REQ_INITIALIZE_SIZES, out, 0.0, false);
        if (inst.numSFcnParams() != inst.numParametersGiven()) {
            modelError(b.where, b.name, "parameters",
                       "S-function '" + b.sfunction + "' expects " + std::to_string(inst.numSFcnParams()) +
                           " parameters, " + std::to_string(inst.numParametersGiven()) + " given");
        }
        if (inst.portCountRefused()) {
            modelError(b.where, b.name, "parameters",
                       "S-function '" + b.sfunction + "' declared " + std::to_string(inst.record()->refusedPortCount) +
                           " ports, more than the host can hold (at most " + std::to_string(kMaxPortCount) + ")");
        }
    }
}

namespace {

std::string refField(const char* list, std::size_t k)
{
    return std::string(list) + "[" + std::to_string(k) + "]";
}

}  // namespace

void Simulation::connect()
{
    Resolved& r = *resolved_;
    r.sourceBuffers.assign(model_.blocks.size(), {});
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        const ModelBlock& b = model_.blocks[k];
        if (b.kind == BlockKind::Constant) {
            r.sourceBuffers[k] = b.value.data;
        } else if (b.kind == BlockKind::Signal) {
            r.sourceBuffers[k].assign(static_cast<std::size_t>(b.value.cols), 0.0);
            r.signalSources.push_back(k);
        }
    }

    // The element pointers of a reference, resolving mux blocks recursively.
    std::set<std::size_t> visiting;
    std::function<const std::vector<const double*>&(const SignalRef&, const std::string&, const std::string&)>
        resolve = [&](const SignalRef& ref, const std::string& owner,
                      const std::string& field) -> const std::vector<const double*>& {
        auto found = r.byName.find(ref.block);
        if (found == r.byName.end()) modelError(ref.where, owner, field, "unknown block '" + ref.block + "'");
        const std::size_t index = found->second;
        const ModelBlock& src = model_.blocks[index];
        const auto key = std::make_pair(index, ref.port);
        auto cached = r.signals.find(key);
        if (cached != r.signals.end()) return cached->second;
        std::vector<const double*> ptrs;
        if (src.kind == BlockKind::SFunction) {
            const BlockInstance& inst = *instances_[index];
            if (ref.port < 0 || ref.port >= inst.numOutputPorts()) {
                modelError(ref.where, owner, field,
                           "output port " + std::to_string(ref.port) + " of block '" + src.name + "' does not exist (" +
                               src.sfunction + " has " + std::to_string(inst.numOutputPorts()) + " output ports)");
            }
            auto out = inst.output(ref.port);
            for (const double& v : out) ptrs.push_back(&v);
        } else if (src.kind == BlockKind::Mux) {
            if (ref.port != 0) {
                modelError(ref.where, owner, field,
                           "output port " + std::to_string(ref.port) + " of block '" + src.name + "' does not exist");
            }
            if (!visiting.insert(index).second) {
                modelError(src.where, src.name, "mux", "mux '" + src.name + "' feeds itself");
            }
            for (std::size_t m = 0; m < src.mux.size(); ++m) {
                const auto& part = resolve(src.mux[m], src.name, refField("mux", m));
                ptrs.insert(ptrs.end(), part.begin(), part.end());
            }
            visiting.erase(index);
        } else {
            if (ref.port != 0) {
                modelError(ref.where, owner, field,
                           "output port " + std::to_string(ref.port) + " of block '" + src.name + "' does not exist");
            }
            for (const double& v : r.sourceBuffers[index]) ptrs.push_back(&v);
        }
        return r.signals.emplace(key, std::move(ptrs)).first->second;
    };

    // Which S-function blocks feed a reference, through any mux.
    std::function<void(const SignalRef&, std::set<std::size_t>&)> feeders = [&](const SignalRef& ref,
                                                                                std::set<std::size_t>& out) {
        const std::size_t index = r.byName.at(ref.block);
        const ModelBlock& src = model_.blocks[index];
        if (src.kind == BlockKind::SFunction) out.insert(index);
        else if (src.kind == BlockKind::Mux)
            for (const auto& m : src.mux) feeders(m, out);
    };

    std::vector<std::set<std::size_t>> dependsOn(model_.blocks.size());
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        const ModelBlock& b = model_.blocks[k];
        if (b.kind != BlockKind::SFunction) continue;
        BlockInstance& inst = *instances_[k];
        if (static_cast<int>(b.inputs.size()) != inst.numInputPorts()) {
            modelError(b.where, b.name, "inputs",
                       "S-function '" + b.sfunction + "' declared " + std::to_string(inst.numInputPorts()) +
                           " input ports, " + std::to_string(b.inputs.size()) + " inputs given");
        }
        for (std::size_t p = 0; p < b.inputs.size(); ++p) {
            const std::string field = refField("inputs", p);
            const auto& ptrs = resolve(b.inputs[p], b.name, field);
            const int port = static_cast<int>(p);
            if (static_cast<int>(ptrs.size()) != inst.inputPortWidth(port)) {
                modelError(b.inputs[p].where, b.name, field,
                           "width mismatch: signal '" + b.inputs[p].text + "' has " + std::to_string(ptrs.size()) +
                               " elements, input port " + std::to_string(p) + " of S-function '" + b.sfunction +
                               "' expects " + std::to_string(inst.inputPortWidth(port)));
            }
            inst.connectInputPointers(port, ptrs);
            if (inst.directFeedThrough(port)) feeders(b.inputs[p], dependsOn[k]);
        }
        updateOrder_.push_back(k);
    }

    // Outputs in an order where every direct-feedthrough input is computed
    // before it is read; file order among the free ones.
    std::vector<bool> placed(model_.blocks.size(), false);
    std::size_t remaining = updateOrder_.size();
    while (remaining > 0) {
        bool progress = false;
        for (std::size_t k : updateOrder_) {
            if (placed[k]) continue;
            bool ready = std::all_of(dependsOn[k].begin(), dependsOn[k].end(), [&](std::size_t d) { return placed[d]; });
            if (!ready) continue;
            placed[k] = true;
            outputOrder_.push_back(k);
            --remaining;
            progress = true;
            break;
        }
        if (progress) continue;
        // Walk unplaced dependencies until one repeats: that is the loop.
        std::vector<std::size_t> path;
        std::size_t at = *std::find_if(updateOrder_.begin(), updateOrder_.end(), [&](std::size_t k) { return !placed[k]; });
        while (std::find(path.begin(), path.end(), at) == path.end()) {
            path.push_back(at);
            for (std::size_t d : dependsOn[at]) {
                if (!placed[d]) {
                    at = d;
                    break;
                }
            }
        }
        auto start = std::find(path.begin(), path.end(), at);
        // The loop was found walking from a block to what feeds it; say it in signal order.
        std::string reversed;
        std::vector<std::size_t> cycle(start, path.end());
        std::reverse(cycle.begin(), cycle.end());
        for (std::size_t k : cycle) reversed += "'" + model_.blocks[k].name + "' -> ";
        reversed += "'" + model_.blocks[cycle.front()].name + "'";
        modelError({}, "", "", "algebraic loop through direct-feedthrough input ports: " + reversed);
    }

    // What is logged.
    std::vector<SignalRef> log = model_.log;
    if (!model_.hasLog) {
        for (std::size_t k : updateOrder_) {
            for (int p = 0; p < instances_[k]->numOutputPorts(); ++p) {
                SignalRef ref;
                ref.block = model_.blocks[k].name;
                ref.port = p;
                ref.text = ref.block + ":" + std::to_string(p);
                log.push_back(ref);
            }
        }
    }
    r.header.assign(1, "time");
    for (std::size_t k = 0; k < log.size(); ++k) {
        const auto& ptrs = resolve(log[k], "", refField("log", k));
        for (std::size_t e = 0; e < ptrs.size(); ++e) r.header.push_back(log[k].text + "[" + std::to_string(e) + "]");
        r.logged.insert(r.logged.end(), ptrs.begin(), ptrs.end());
    }
}

void Simulation::initialize()
{
    for (std::size_t k : updateOrder_) {
        CallOutcome out = callBlock(k, BLOCKSIM_REQ_INITIALIZE_SAMPLE_TIMES, 0.0);
        if (!out.ok()) blockError(k, BLOCKSIM_REQ_INITIALIZE_SAMPLE_TIMES, out, 0.0, false);
        const BlockInstance& inst = *instances_[k];
        if (inst.numSampleTimes() != 1 || inst.sampleTime(0) != 1.0 || inst.offsetTime(0) != 0.0) {
            const ModelBlock& b = model_.blocks[k];
            modelError(b.where, b.name, "sfunction",
                       "S-function '" + b.sfunction + "' asks for sample times this host cannot run (only one, period 1, offset 0)");
        }
    }
    for (std::size_t k : updateOrder_) {
        // Started counts: a table half built by a failing call is still released.
        conditionsStarted_[k] = true;
        CallOutcome out = callBlock(k, BLOCKSIM_REQ_INITIALIZE_CONDITIONS, static_cast<double>(model_.startTime));
        if (!out.ok()) blockError(k, BLOCKSIM_REQ_INITIALIZE_CONDITIONS, out, 0.0, false);
    }
}

std::vector<std::string> Simulation::logHeader() const
{
    return resolved_->header;
}

void Simulation::runHits(std::int64_t count,
                         const std::function<void(double t, const std::vector<const double*>&)>& onRow)
{
    Resolved& r = *resolved_;
    for (std::int64_t h = 0; h < count && nextHit_ < hitCount(); ++h, ++nextHit_) {
        // Time from the integer hit counter, never accumulated.
        const double t = static_cast<double>(model_.startTime + nextHit_);
        for (std::size_t k : r.signalSources) {
            const ModelBlock& b = model_.blocks[k];
            const std::int64_t rows = b.value.rows;
            std::int64_t row = std::min<std::int64_t>(nextHit_, rows - 1);
            if (b.reverse) row = rows - 1 - row;
            auto& buffer = r.sourceBuffers[k];
            for (std::size_t c = 0; c < buffer.size(); ++c) {
                buffer[c] = b.value.data[static_cast<std::size_t>(row) + static_cast<std::size_t>(rows) * c];
            }
        }
        for (std::size_t k : outputOrder_) {
            CallOutcome out = callBlock(k, BLOCKSIM_REQ_OUTPUTS, t);
            if (!out.ok()) blockError(k, BLOCKSIM_REQ_OUTPUTS, out, t, true);
        }
        if (onRow) onRow(t, r.logged);
        for (std::size_t k : updateOrder_) {
            CallOutcome out = callBlock(k, BLOCKSIM_REQ_UPDATE, t);
            if (!out.ok()) blockError(k, BLOCKSIM_REQ_UPDATE, out, t, true);
        }
    }
}

void Simulation::terminate()
{
    if (terminated_) return;
    terminated_ = true;
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        if (conditionsStarted_[k] && instances_[k]) callBlock(k, BLOCKSIM_REQ_TERMINATE, 0.0);
    }
}

std::vector<BlockReport> Simulation::blocks() const
{
    std::vector<BlockReport> out;
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        if (instances_[k]) out.push_back({&model_.blocks[k], instances_[k].get()});
    }
    return out;
}

const BlockInstance* Simulation::instance(const std::string& name) const
{
    auto found = resolved_->byName.find(name);
    return found == resolved_->byName.end() ? nullptr : instances_[found->second].get();
}

}  // namespace blocksim
