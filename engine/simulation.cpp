#include "engine/simulation.h"

#include <sys/mman.h>
#include <unistd.h>

// From Linux 6.1; older headers lack it, older kernels refuse it.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <queue>
#include <span>

#include "engine/base/message_text.h"
#include "engine/base/number_text.h"

namespace blocksim {

namespace {

std::string shortNumber(double v)
{
    return numberText(v, NumberDigits::Shortest);
}

const char* kindText(CallOutcome::Kind kind)
{
    return kind == CallOutcome::Kind::Ok            ? "ok"
           : kind == CallOutcome::Kind::ErrorStatus ? "error status"
                                                    : "error call";
}

}  // namespace

// ---------------------------------------------------------------- resolution

struct Simulation::Resolved {
    std::map<std::string, std::size_t> byName;
    // Element pointers of every signal that has been resolved, by "block:port".
    std::map<std::pair<std::size_t, int>, Pointers> signals;
    std::vector<std::vector<double>> sourceBuffers;  // per model block (signal sources only)
    std::vector<std::size_t> signalSources;          // model block indices of `signal` blocks
    std::vector<Pointers> gainInputs;                // per model block (gains only)
    Pointers logged;
    std::vector<std::string> header;
    std::vector<LoggedSignal> loggedSignals;
    // Every signal an S-function input reads, and whether only sources (no
    // S-function or gain) write it: the byte known[k] its ports read says
    // whether all its elements are finite, found once per phase of a hit.
    struct Watched {
        const Pointers* pointers;
        bool sourcesOnly;
        std::vector<std::size_t> feeders;  // model blocks writing it
    };
    std::vector<Watched> watched;
    std::map<const Pointers*, std::size_t> watchedIndex;
    std::unique_ptr<unsigned char[]> known;
    std::vector<std::pair<std::size_t, int>> watchedPorts;  // (model block, port), parallel to watchedOf
    std::vector<std::size_t> watchedOf;
    // Per position in the output order: the block-fed signals whose last
    // feeder is that block, final from there on within the output phase.
    std::vector<std::vector<std::size_t>> finalAfter;
    // The same per depth of a threaded output phase.
    std::vector<std::vector<std::size_t>> finalAfterDepth;
    // Per watched signal: the hit (hitSerial_) whose output phase scanned it
    // once final. Nothing writes it again before the updates.
    std::vector<std::uint64_t> scannedInHit;
};

Simulation::Simulation(Model model, SimulationOptions options)
    : model_(std::move(model)),
      options_(std::move(options)),
      loader_(sfunctionSearchPath(options_.sfunctionPath)),
      budget_(options_.maxElements),
      resolved_(std::make_unique<Resolved>())
{
    if (!budget_.take(model_.elementsUsed)) modelError({}, "", "", budget_.over("the model's values"));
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
    throw ModelError(model_.file, where, block, field, message);
}

void Simulation::blockError(std::size_t index, std::int32_t request, const CallOutcome& outcome, double t,
                            bool withTime)
{
    const ModelBlock& b = model_.blocks[index];
    // Where the block is in the model file comes first, as in a model error.
    std::string text = printableForMessage(model_.file, std::string::npos);
    if (b.where.known()) text += ":" + std::to_string(b.where.line) + ":" + std::to_string(b.where.column);
    text += ": error in '" + b.name + "' (" + b.sfunction + ")";
    if (withTime) text += " at t=" + shortNumber(t);
    text += " in " + std::string(blocksimRequestName(request)) + ": " + outcome.message;
    // Before the first hit a block's error is about what it was given; at a hit the
    // time says more, and the run's own warnings came first.
    throw RunError(text, withTime ? std::string() : parameterNote(b));
}

// What the block was given, so the reader can find the fault from the block's own
// line: each parameter's position, its text or workspace name, and its size.
std::string Simulation::parameterNote(const ModelBlock& b) const
{
    std::string note;
    if (!b.parameterWhere.empty() && b.parameterWhere.front().known()) {
        note = printableForMessage(model_.file, std::string::npos) + ":" +
               std::to_string(b.parameterWhere.front().line) + ":" + std::to_string(b.parameterWhere.front().column) +
               ": ";
    }
    if (b.parameters.empty()) return note + "'" + b.name + "' has no parameters";
    note += "parameters of '" + b.name + "':";
    for (std::size_t p = 0; p < b.parameters.size(); ++p) {
        const std::string& written = p < b.parameterText.size() ? b.parameterText[p] : std::string("?");
        const bool name = isIdentifier(written) && !isNumberName(written);
        note += std::string(p == 0 ? " " : ", ") + "[" + std::to_string(p) + "] " +
                (name ? written : quotedForMessage(written)) + " " + std::to_string(b.parameters[p]->rows) + "x" +
                std::to_string(b.parameters[p]->cols);
    }
    return note;
}

void Simulation::prefetchAhead(const std::vector<std::size_t>& order, std::size_t q, int callback) const
{
    // Each stage reads what the one before brought in.
    if (q + 3 < order.size() && instances_[order[q + 3]] != nullptr) instances_[order[q + 3]]->prefetchRecord();
    if (q + 2 < order.size() && instances_[order[q + 2]] != nullptr) {
        instances_[order[q + 2]]->prefetchPointees();
        if (fetchAhead_[callback]) instances_[order[q + 2]]->prefetchHotList(callback);
    }
    if (fetchAhead_[callback] && q + 1 < order.size() && instances_[order[q + 1]] != nullptr) {
        instances_[order[q + 1]]->prefetchHotLines(callback);
    }
}

namespace {

// A network whose hits read more than the core's cache holds also reads
// from more pages than the processor keeps translations for: the pages a
// hit reads are made huge pages where the system can (from Linux 6.1), so
// that one translation covers 2 MiB. Only the contents' place in physical
// memory changes; a system that cannot leaves them as they are.
void keepOnHugePages(std::vector<std::uintptr_t>& addresses)
{
#ifdef __linux__
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    for (std::uintptr_t& a : addresses) a &= ~(kHuge - 1);
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    // A range the system will not collapse (mapped otherwise, or advised
    // against) is left as it is.
    for (const std::uintptr_t base : addresses) madvise(reinterpret_cast<void*>(base), kHuge, MADV_COLLAPSE);
#else
    static_cast<void>(addresses);
#endif
}

}  // namespace

// Summed again only when some block has changed its lists since.
void Simulation::decideFetchAhead()
{
    hotGeneration_ = hotSpansGeneration();
    std::int64_t from = options_.fetchAheadFrom;
    if (from < 0) {
        const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        from = l2 > 0 ? l2 : std::int64_t{1} << 20;
    }
    for (const int callback : {BLOCKSIM_HOT_OUTPUTS, BLOCKSIM_HOT_UPDATE}) {
        std::uint64_t bytes = 0;
        for (const auto& inst : instances_) {
            if (inst) bytes += inst->hotLineCount(callback) * kCacheLine;
        }
        fetchAhead_[callback] = bytes > static_cast<std::uint64_t>(from);
    }
    if (fetchAhead_[0] || fetchAhead_[1]) {
        std::vector<std::uintptr_t> addresses;
        for (const auto& inst : instances_) {
            if (inst) inst->addHitAddresses(addresses);
        }
        keepOnHugePages(addresses);
    }
}

CallOutcome Simulation::callBlock(std::size_t index, std::int32_t request, double t)
{
    CallOutcome outcome = instances_[index]->call(request, t);
    if (options_.callLog != nullptr) {
        const ModelBlock& b = model_.blocks[index];
        const bool atHit = request == BLOCKSIM_REQ_OUTPUTS || request == BLOCKSIM_REQ_UPDATE;
        std::fprintf(options_.callLog, "blocksim: call '%s' (%s) %s%s%s: %s%s%s\n", b.name.c_str(), b.sfunction.c_str(),
                     blocksimRequestName(request), atHit ? " t=" : "", atHit ? shortNumber(t).c_str() : "",
                     kindText(outcome.kind), outcome.ok() ? "" : ": ", outcome.message.c_str());
    }
    return outcome;
}

namespace {

std::string refField(const char* list, std::size_t k)
{
    return std::string(list) + "[" + std::to_string(k) + "]";
}

}  // namespace

void Simulation::size()
{
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        if (model_.blocks[k].kind != BlockKind::SFunction) continue;
        try {
            sizeBlock(k);
        } catch (const std::bad_alloc&) {
            const ModelBlock& b = model_.blocks[k];
            throw RunError("out of memory while sizing block '" + b.name + "' (" + b.sfunction + ")");
        }
    }
}

void Simulation::sizeBlock(std::size_t k)
{
    const ModelBlock& b = model_.blocks[k];
    std::shared_ptr<SFunctionLibrary> lib;
    try {
        lib = loader_.load(b.sfunction);
    } catch (const LoadError& e) {
        modelError(b.sfunctionWhere, b.name, "sfunction", e.what());
    }
    try {
        instances_[k] = std::make_unique<BlockInstance>(lib, b.name);
    } catch (const MexError& e) {
        throw RunError("block '" + b.name + "' (" + b.sfunction + "): cannot make its host call array: " + e.what());
    }
    BlockInstance& inst = *instances_[k];
    inst.setParameters(std::vector<DenseMatrix>{});
    for (std::size_t p = 0; p < b.parameters.size(); ++p) {
        const DenseMatrix& value = *b.parameters[p];
        try {
            inst.addParameter(b.parameters[p], parameters_);
        } catch (const MexError& e) {
            throw RunError("block '" + b.name + "' (" + b.sfunction + "), " + refField("parameters", p) +
                           ": cannot make the host array of " + std::to_string(value.rows) + "x" +
                           std::to_string(value.cols) + " elements: " + e.what());
        }
    }
    inst.record()->elementLimit = budget_.remaining();
    CallOutcome out = callBlock(k, BLOCKSIM_REQ_INITIALIZE_SIZES, 0.0);
    const SimStruct& record = *inst.record();
    if (record.refusedSize != nullptr) {
        const std::string count = std::to_string(record.refusedSizeCount);
        const std::string what =
            record.refusedSizePort >= 0
                ? std::string(record.refusedSize) + " " + std::to_string(record.refusedSizePort) + " of width " + count
                : count + " " + record.refusedSize;
        modelError(b.where, b.name, "parameters", budget_.over("S-function '" + b.sfunction + "' declaring " + what));
    }
    budget_.take(record.elementsHeld);
    if (!out.ok()) blockError(k, BLOCKSIM_REQ_INITIALIZE_SIZES, out, 0.0, false);
    if (inst.numSFcnParams() != inst.numParametersGiven()) {
        modelError(b.where, b.name, "parameters",
                   "S-function '" + b.sfunction + "' expects " +
                       countOf(inst.numSFcnParams(), "parameter", "parameters") + ", " +
                       std::to_string(inst.numParametersGiven()) + " given");
    }
    if (inst.portCountRefused()) {
        // A block passes a negative count for one that does not fit an int at all.
        const int_T count = inst.record()->refusedPortCount;
        const std::string declared =
            count < 0 ? "a port count past " + std::to_string(INT_MAX) : std::to_string(count) + " ports";
        modelError(b.where, b.name, "parameters",
                   "S-function '" + b.sfunction + "' declared " + declared + ", more than the host can hold (at most " +
                       std::to_string(kMaxPortCount) + ")");
    }
}

// The element pointers of a reference. Mux blocks are expanded depth first with
// an explicit stack, so a deep chain of them costs heap, not call stack; every
// signal resolved on the way is kept for the next reference to it.
const Simulation::Pointers& Simulation::resolveSignal(const SignalRef& ref, const std::string& owner,
                                                      const std::string& field)
{
    Resolved& r = *resolved_;
    struct Frame {
        std::size_t mux;
        std::size_t next = 0;  // the next part of the mux to resolve
        Pointers pointers;
    };
    std::vector<Frame> stack;
    std::vector<bool> expanding(model_.blocks.size(), false);

    // The pointers of a reference that needs no expansion, or null after pushing a frame for a mux.
    auto begin = [&](const SignalRef& at, const std::string& atOwner, const std::string& atField) -> const Pointers* {
        auto found = r.byName.find(at.block);
        if (found == r.byName.end()) modelError(at.where, atOwner, atField, "unknown block '" + at.block + "'");
        const std::size_t index = found->second;
        const ModelBlock& src = model_.blocks[index];
        auto cached = r.signals.find(std::make_pair(index, at.port));
        if (cached != r.signals.end()) return &cached->second;
        if (src.kind != BlockKind::SFunction && at.port != 0) {
            modelError(at.where, atOwner, atField,
                       "output port " + std::to_string(at.port) + " of block '" + src.name + "' does not exist");
        }
        std::span<const double> elements;
        if (src.kind == BlockKind::SFunction) {
            const BlockInstance& inst = *instances_[index];
            if (at.port < 0 || at.port >= inst.numOutputPorts()) {
                modelError(at.where, atOwner, atField,
                           "output port " + std::to_string(at.port) + " of block '" + src.name + "' does not exist (" +
                               src.sfunction + " has " + countOf(inst.numOutputPorts(), "output port", "output ports") +
                               ")");
            }
            elements = inst.output(at.port);
        } else if (src.kind == BlockKind::Mux) {
            if (expanding[index]) modelError(src.where, src.name, "mux", "mux '" + src.name + "' feeds itself");
            expanding[index] = true;
            stack.push_back({index, 0, {}});
            return nullptr;
        } else if (src.kind == BlockKind::Constant) {
            elements = src.value->data;  // read in place: a constant's value is never copied
        } else {
            elements = r.sourceBuffers[index];
        }
        if (!budget_.take(elements.size())) {
            modelError(at.where, atOwner, atField,
                       budget_.over("a signal of " + std::to_string(elements.size()) + " elements"));
        }
        Pointers pointers;
        pointers.reserve(elements.size());
        for (const double& v : elements) pointers.push_back(&v);
        return &r.signals.emplace(std::make_pair(index, at.port), std::move(pointers)).first->second;
    };

    const Pointers* done = begin(ref, owner, field);
    while (!stack.empty()) {
        if (done != nullptr) {
            Frame& parent = stack.back();
            // Taken before the mux's elements grow: a chain of doubling muxes must not allocate first.
            if (!budget_.take(done->size())) {
                const ModelBlock& mux = model_.blocks[parent.mux];
                modelError(mux.where, mux.name, "mux",
                           budget_.over("a mux of at least " + std::to_string(parent.pointers.size() + done->size()) +
                                        " elements"));
            }
            parent.pointers.insert(parent.pointers.end(), done->begin(), done->end());
            done = nullptr;
        }
        Frame& top = stack.back();
        const ModelBlock& mux = model_.blocks[top.mux];
        if (top.next < mux.mux.size()) {
            const std::size_t m = top.next++;
            done = begin(mux.mux[m], mux.name, refField("mux", m));
            continue;
        }
        expanding[top.mux] = false;
        done = &r.signals.emplace(std::make_pair(top.mux, 0), std::move(top.pointers)).first->second;
        stack.pop_back();
    }
    return *done;
}

// The S-function blocks that feed a reference, through any mux, in index order.
std::vector<std::size_t> Simulation::feedersOf(const SignalRef& ref) const
{
    std::vector<std::size_t> out;
    std::vector<bool> seen(model_.blocks.size(), false);
    std::vector<std::size_t> todo{resolved_->byName.at(ref.block)};
    while (!todo.empty()) {
        const std::size_t index = todo.back();
        todo.pop_back();
        if (seen[index]) continue;
        seen[index] = true;
        const ModelBlock& src = model_.blocks[index];
        if (src.kind == BlockKind::SFunction || src.kind == BlockKind::Gain) out.push_back(index);
        if (src.kind != BlockKind::Mux) continue;
        for (const SignalRef& part : src.mux) todo.push_back(resolved_->byName.at(part.block));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every S-function input pointed at its signal, widths checked; dependsOn[k] gets
// the blocks whose outputs block k reads through a direct-feedthrough port.
void Simulation::connectInputs(std::vector<std::vector<std::size_t>>& dependsOn)
{
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        const ModelBlock& b = model_.blocks[k];
        if (b.kind != BlockKind::SFunction) continue;
        BlockInstance& inst = *instances_[k];
        if (static_cast<int>(b.inputs.size()) != inst.numInputPorts()) {
            modelError(b.where, b.name, "inputs",
                       "S-function '" + b.sfunction + "' declared " +
                           countOf(inst.numInputPorts(), "input port", "input ports") + ", " +
                           countOf(static_cast<long long>(b.inputs.size()), "input", "inputs") + " given");
        }
        for (std::size_t p = 0; p < b.inputs.size(); ++p) {
            const std::string field = refField("inputs", p);
            const Pointers& ptrs = resolveSignal(b.inputs[p], b.name, field);
            const int port = static_cast<int>(p);
            if (static_cast<int>(ptrs.size()) != inst.inputPortWidth(port)) {
                modelError(b.inputs[p].where, b.name, field,
                           "width mismatch: signal '" + b.inputs[p].text + "' has " +
                               countOf(static_cast<long long>(ptrs.size()), "element", "elements") + ", input port " +
                               std::to_string(p) + " of S-function '" + b.sfunction + "' expects " +
                               std::to_string(inst.inputPortWidth(port)));
            }
            // The resolved signal's pointers stay put for the whole run.
            inst.shareInputPointers(port, ptrs);
            // The feeders once per signal for watchSignal, and for every feedthrough port.
            const bool feedsThrough = inst.directFeedThrough(port);
            std::vector<std::size_t> feeders;
            if (feedsThrough || resolved_->watchedIndex.count(&ptrs) == 0) feeders = feedersOf(b.inputs[p]);
            watchSignal(k, port, ptrs, feeders);
            if (!feedsThrough) continue;
            dependsOn[k].insert(dependsOn[k].end(), feeders.begin(), feeders.end());
        }
        std::sort(dependsOn[k].begin(), dependsOn[k].end());
        dependsOn[k].erase(std::unique(dependsOn[k].begin(), dependsOn[k].end()), dependsOn[k].end());
        updateOrder_.push_back(k);
    }
}

// feeders count only for a signal not watched before.
void Simulation::watchSignal(std::size_t block, int port, const Pointers& pointers,
                             const std::vector<std::size_t>& feeders)
{
    Resolved& r = *resolved_;
    const auto [at, added] = r.watchedIndex.emplace(&pointers, r.watched.size());
    if (added) r.watched.push_back({&pointers, feeders.empty(), feeders});
    const std::size_t k = at->second;
    r.watchedPorts.emplace_back(block, port);
    r.watchedOf.push_back(k);
}

// The bytes the watched signals' ports read, all "not asked" until a block asks.
void Simulation::shareFiniteness()
{
    Resolved& r = *resolved_;
    r.known = std::make_unique<unsigned char[]>(r.watched.size());
    r.scannedInHit.assign(r.watched.size(), 0);
    for (std::size_t k = 0; k < r.watched.size(); ++k) r.known[k] = kFinitenessNotAsked;
    for (std::size_t q = 0; q < r.watchedPorts.size(); ++q) {
        const auto [block, port] = r.watchedPorts[q];
        instances_[block]->shareInputFiniteness(port, &r.known[r.watchedOf[q]]);
    }
}

// A block-fed signal is final within the output phase once its last feeder
// has run: a block reading it through a feedthrough port runs later still.
void Simulation::planFinalSignals()
{
    Resolved& r = *resolved_;
    std::vector<std::size_t> position(model_.blocks.size(), SIZE_MAX);
    for (std::size_t q = 0; q < outputOrder_.size(); ++q) position[outputOrder_[q]] = q;
    r.finalAfter.assign(outputOrder_.size(), {});
    for (std::size_t k = 0; k < r.watched.size(); ++k) {
        const Resolved::Watched& w = r.watched[k];
        if (w.sourcesOnly) continue;
        std::size_t last = 0;
        bool ordered = true;
        for (std::size_t f : w.feeders) {
            if (position[f] == SIZE_MAX) ordered = false;
            if (ordered) last = std::max(last, position[f]);
        }
        if (ordered) r.finalAfter[last].push_back(k);
    }
}

// x * 0.0 is +-0.0 exactly when x is finite, and a sum of such products is
// +-0.0 in any order: four sums side by side, not one chain of additions.
unsigned char Simulation::scanFiniteness(std::size_t k) const
{
    ++finitenessScans_;
    const Pointers& elements = *resolved_->watched[k].pointers;
    const std::size_t n = elements.size();
    double probe[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) probe[lane] += *elements[e + lane] * 0.0;
    }
    for (; e < n; ++e) probe[0] += *elements[e] * 0.0;
    return (probe[0] + probe[1]) + (probe[2] + probe[3]) == 0.0 ? kFinitenessKnown : kFinitenessAsked;
}

// The signals final after position q of the output order, for the blocks
// still to run; one nobody asked about stays unscanned.
void Simulation::findFinalFiniteness(std::size_t q)
{
    scanFinalSignals(resolved_->finalAfter[q]);
}

void Simulation::scanFinalSignals(const std::vector<std::size_t>& signals)
{
    Resolved& r = *resolved_;
    for (std::size_t k : signals) {
        std::atomic_ref<unsigned char> known(r.known[k]);
        if (known.load(std::memory_order_relaxed) == kFinitenessNotAsked) continue;
        known.store(scanFiniteness(k), std::memory_order_relaxed);
        r.scannedInHit[k] = hitSerial_;
    }
}

// In a threaded hit: the signals final once every block of `depth` has run.
void Simulation::findFinalFinitenessAtDepth(void* context, std::size_t depth)
{
    auto* sim = static_cast<Simulation*>(context);
    sim->scanFinalSignals(sim->resolved_->finalAfterDepth[depth]);
}

// A block-fed signal is final within a threaded output phase once the
// deepest of its feeders has run: a block reading it through a feedthrough
// port lies deeper still.
void Simulation::planFinalSignalsByDepth(ParallelHits& pool)
{
    Resolved& r = *resolved_;
    r.finalAfterDepth.assign(pool.depths(), {});
    for (std::size_t k = 0; k < r.watched.size(); ++k) {
        const Resolved::Watched& w = r.watched[k];
        if (w.sourcesOnly || w.feeders.empty()) continue;
        std::size_t last = 0;
        bool called = true;
        for (std::size_t f : w.feeders) {
            if (!instances_[f]) called = false;
            if (called) last = std::max(last, pool.depthOf(f));
        }
        if (called) r.finalAfterDepth[last].push_back(k);
    }
    pool.onLevelDone(&Simulation::findFinalFinitenessAtDepth, this);
}

// Before a hit's outputs (`outputs`): the signals only sources write are
// final, the others not yet. Before its updates: every signal is final.
void Simulation::findFiniteness(bool outputs)
{
    Resolved& r = *resolved_;
    for (std::size_t k = 0; k < r.watched.size(); ++k) {
        const Resolved::Watched& w = r.watched[k];
        std::atomic_ref<unsigned char> known(r.known[k]);
        // A signal no block has asked about is not looked at: a dense
        // network never asks, and the scan would be a hit's whole overhead.
        if (known.load(std::memory_order_relaxed) == kFinitenessNotAsked) continue;
        if (!outputs && (w.sourcesOnly || r.scannedInHit[k] == hitSerial_)) continue;
        if (outputs && !w.sourcesOnly) {
            known.store(kFinitenessAsked, std::memory_order_relaxed);
            continue;
        }
        known.store(scanFiniteness(k), std::memory_order_relaxed);
    }
}

// Every gain's input pointed at its signal, its width the matrix's columns; a gain
// feeds through, so it depends on whatever computes its input.
void Simulation::connectGains(std::vector<std::vector<std::size_t>>& dependsOn)
{
    Resolved& r = *resolved_;
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        const ModelBlock& b = model_.blocks[k];
        if (b.kind != BlockKind::Gain) continue;
        const Pointers& ptrs = resolveSignal(b.input, b.name, "input");
        if (static_cast<std::int64_t>(ptrs.size()) != b.value->cols) {
            modelError(b.input.where, b.name, "input",
                       "width mismatch: signal '" + b.input.text + "' has " + std::to_string(ptrs.size()) +
                           " elements, the gain's matrix has " + std::to_string(b.value->cols) +
                           (b.value->cols == 1 ? " column" : " columns"));
        }
        r.gainInputs[k] = ptrs;
        dependsOn[k] = feedersOf(b.input);
        computed_.push_back(k);
    }
}

// Outputs in an order where every direct-feedthrough input is computed before it
// is read: of the blocks whose inputs are ready, always the first in file order.
void Simulation::orderOutputs(const std::vector<std::vector<std::size_t>>& dependsOn)
{
    std::vector<std::size_t> waiting(model_.blocks.size(), 0);
    std::vector<std::vector<std::size_t>> feeds(model_.blocks.size());
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t k : computed_) {
        waiting[k] = dependsOn[k].size();
        for (std::size_t d : dependsOn[k]) feeds[d].push_back(k);
        if (waiting[k] == 0) ready.push(k);
    }
    std::vector<bool> placed(model_.blocks.size(), false);
    while (!ready.empty()) {
        const std::size_t k = ready.top();
        ready.pop();
        placed[k] = true;
        outputOrder_.push_back(k);
        for (std::size_t next : feeds[k]) {
            if (--waiting[next] == 0) ready.push(next);
        }
    }
    if (outputOrder_.size() != computed_.size()) reportLoop(dependsOn, placed);
}

// The algebraic loop among the blocks left unplaced, as a model error.
void Simulation::reportLoop(const std::vector<std::vector<std::size_t>>& dependsOn,
                            const std::vector<bool>& placed) const
{
    // Walk unplaced dependencies until one repeats: that is the loop.
    std::vector<std::size_t> path;
    std::vector<bool> onPath(model_.blocks.size(), false);
    std::size_t at = *std::find_if(computed_.begin(), computed_.end(), [&](std::size_t k) { return !placed[k]; });
    while (!onPath[at]) {
        path.push_back(at);
        onPath[at] = true;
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

// The logged elements and their CSV header cells: the model's `log`, or every
// output port of every S-function block.
void Simulation::buildLog()
{
    Resolved& r = *resolved_;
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
        const Pointers& ptrs = resolveSignal(log[k], "", refField("log", k));
        if (!budget_.take(kElementsPerLogColumn, ptrs.size())) {
            modelError(log[k].where, "", refField("log", k),
                       budget_.over("logging " + std::to_string(ptrs.size()) + " more columns"));
        }
        const std::string& label = log[k].name.empty() ? log[k].text : log[k].name;
        for (std::size_t e = 0; e < ptrs.size(); ++e) r.header.push_back(label + "[" + std::to_string(e) + "]");
        r.logged.insert(r.logged.end(), ptrs.begin(), ptrs.end());
        r.loggedSignals.push_back({log[k].text, label, static_cast<std::int32_t>(ptrs.size())});
    }
}

void Simulation::connect()
{
    Resolved& r = *resolved_;
    r.sourceBuffers.assign(model_.blocks.size(), {});
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        const ModelBlock& b = model_.blocks[k];
        if (b.kind == BlockKind::Signal) {
            if (!budget_.take(static_cast<std::size_t>(b.value->cols))) {
                modelError(b.valueWhere, b.name, "signal", budget_.over("the signal's buffer"));
            }
            r.sourceBuffers[k].assign(static_cast<std::size_t>(b.value->cols), 0.0);
            r.signalSources.push_back(k);
        } else if (b.kind == BlockKind::Gain) {
            if (!budget_.take(static_cast<std::size_t>(b.value->rows), 2)) {
                modelError(b.valueWhere, b.name, "gain", budget_.over("the gain's output"));
            }
            r.sourceBuffers[k].assign(static_cast<std::size_t>(b.value->rows), 0.0);
        }
    }
    try {
        r.gainInputs.assign(model_.blocks.size(), {});
        // Every mux is expanded, read or not, so one that contains itself is always an error.
        for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
            const ModelBlock& b = model_.blocks[k];
            if (b.kind != BlockKind::Mux) continue;
            SignalRef self;
            self.text = self.block = b.name;
            self.where = b.where;
            resolveSignal(self, b.name, "mux");
        }
        std::vector<std::vector<std::size_t>> dependsOn(model_.blocks.size());
        connectInputs(dependsOn);
        shareFiniteness();
        computed_ = updateOrder_;
        connectGains(dependsOn);
        std::sort(computed_.begin(), computed_.end());
        orderOutputs(dependsOn);
        planFinalSignals();
        buildLog();
    } catch (const std::bad_alloc&) {
        throw RunError("out of memory while connecting the model's signals");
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
                       "S-function '" + b.sfunction +
                           "' asks for sample times this host cannot run (only one, period 1, offset 0)");
        }
    }
    for (std::size_t k : updateOrder_) {
        // Started counts: a table half built by a failing call is still released.
        conditionsStarted_[k] = true;
        CallOutcome out = callBlock(k, BLOCKSIM_REQ_INITIALIZE_CONDITIONS, static_cast<double>(model_.startTime));
        if (!out.ok()) blockError(k, BLOCKSIM_REQ_INITIALIZE_CONDITIONS, out, 0.0, false);
    }
}

const std::vector<std::string>& Simulation::logHeader() const
{
    return resolved_->header;
}

const std::vector<LoggedSignal>& Simulation::loggedSignals() const
{
    return resolved_->loggedSignals;
}

void Simulation::runHits(std::int64_t count,
                         const std::function<void(double t, const std::vector<const double*>&)>& onRow)
{
    Resolved& r = *resolved_;
    if (!parallelChecked_) {
        parallelChecked_ = true;
        // Gains are computed by the engine in the serial order, so a model with one runs serially.
        const bool gains = computed_.size() != updateOrder_.size();
        if (options_.threads > 1 && options_.callLog == nullptr && !gains &&
            hitWorkEstimate(instances_) >= options_.parallelWorkThreshold) {
            startPool();
        }
    }
    for (std::int64_t h = 0; h < count && nextHit_ < hitCount(); ++h, ++nextHit_) {
        // Time from the integer hit counter, never accumulated.
        const double t = static_cast<double>(model_.startTime + nextHit_);
        for (std::size_t k : r.signalSources) {
            const ModelBlock& b = model_.blocks[k];
            const DenseMatrix& value = *b.value;
            const std::int64_t rows = value.rows;
            std::int64_t row = std::min<std::int64_t>(nextHit_ + b.offset, rows - 1);
            if (b.reverse) row = rows - 1 - row;
            auto& buffer = r.sourceBuffers[k];
            for (std::size_t c = 0; c < buffer.size(); ++c) {
                buffer[c] = value.data[static_cast<std::size_t>(row) + static_cast<std::size_t>(rows) * c];
            }
        }
        ++hitSerial_;
        findFiniteness(true);
        // Threaded hits do not fetch ahead, but their pages are made huge too.
        if (hotSpansGeneration() != hotGeneration_) [[unlikely]]
            decideFetchAhead();
        if (parallel_) {
            parallelHit(t, onRow);
            continue;
        }
        for (std::size_t q = 0; q < outputOrder_.size(); ++q) {
            prefetchAhead(outputOrder_, q, BLOCKSIM_HOT_OUTPUTS);
            const std::size_t k = outputOrder_[q];
            if (instances_[k] == nullptr) {
                computeGain(k);
            } else {
                CallOutcome out = callBlock(k, BLOCKSIM_REQ_OUTPUTS, t);
                if (!out.ok()) blockError(k, BLOCKSIM_REQ_OUTPUTS, out, t, true);
            }
            findFinalFiniteness(q);
        }
        if (onRow) onRow(t, r.logged);
        findFiniteness(false);
        for (std::size_t q = 0; q < updateOrder_.size(); ++q) {
            prefetchAhead(updateOrder_, q, BLOCKSIM_HOT_UPDATE);
            const std::size_t k = updateOrder_[q];
            CallOutcome out = callBlock(k, BLOCKSIM_REQ_UPDATE, t);
            if (!out.ok()) blockError(k, BLOCKSIM_REQ_UPDATE, out, t, true);
        }
    }
}

// The pool with as many threads as could be started: fewer than asked is said
// and the run goes on with them, none at all runs serially.
void Simulation::startPool()
{
    auto pool = std::make_unique<ParallelHits>(options_.threads, instances_, outputOrder_, updateOrder_,
                                               options_.threadPacing);
    const unsigned used = pool->threads();
    if (used < options_.threads && options_.warn) {
        options_.warn("only " + std::to_string(pool->threadsStarted()) + " of " + std::to_string(options_.threads) +
                      " threads could be started (" + pool->startFailure() + "); the run uses " +
                      std::to_string(used));
    }
    if (used > 1) {
        planFinalSignalsByDepth(*pool);
        parallel_ = std::move(pool);
    }
}

void Simulation::parallelHit(double t, const std::function<void(double t, const std::vector<const double*>&)>& onRow)
{
    ParallelHits::Failure failure{};
    if (parallel_->outputs(t, failure)) blockError(failure.block, BLOCKSIM_REQ_OUTPUTS, *failure.outcome, t, true);
    // The updates leave the outputs alone: the row is written while they run.
    findFiniteness(false);
    parallel_->beginUpdates(t);
    try {
        if (onRow) onRow(t, resolved_->logged);
    } catch (...) {
        parallel_->finishUpdates(failure);
        throw;
    }
    if (parallel_->finishUpdates(failure)) blockError(failure.block, BLOCKSIM_REQ_UPDATE, *failure.outcome, t, true);
}

// y = G u as the blocks' kernel multiplies: each element summed from 0.0 in ascending k.
void Simulation::computeGain(std::size_t index)
{
    Resolved& r = *resolved_;
    const DenseMatrix& G = model_.blocks[index].value;
    const Pointers& u = r.gainInputs[index];
    std::vector<double>& y = r.sourceBuffers[index];
    for (std::int32_t row = 0; row < G.rows; ++row) {
        double sum = 0.0;
        for (std::int32_t k = 0; k < G.cols; ++k) sum += G.at(row, k) * *u[static_cast<std::size_t>(k)];
        y[static_cast<std::size_t>(row)] = sum;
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

void Simulation::restart()
{
    nextHit_ = 0;
    for (std::size_t k : updateOrder_) {
        CallOutcome out = callBlock(k, BLOCKSIM_REQ_INITIALIZE_CONDITIONS, static_cast<double>(model_.startTime));
        if (!out.ok()) blockError(k, BLOCKSIM_REQ_INITIALIZE_CONDITIONS, out, 0.0, false);
    }
}

std::span<double> Simulation::mutableStates(const std::string& name)
{
    auto found = resolved_->byName.find(name);
    if (found == resolved_->byName.end() || !instances_[found->second]) return {};
    return instances_[found->second]->mutableStates();
}

std::vector<BlockReport> Simulation::blocks() const
{
    std::vector<BlockReport> out;
    for (std::size_t k = 0; k < model_.blocks.size(); ++k) {
        if (instances_[k]) out.push_back({&model_.blocks[k], instances_[k].get()});
    }
    return out;
}

std::vector<FileId> Simulation::inputFiles() const
{
    std::vector<FileId> files = model_.inputFiles;
    for (const auto& inst : instances_) {
        FileId id;
        if (inst && fileIdOf(inst->library().path, id)) files.push_back(id);
    }
    return files;
}

const BlockInstance* Simulation::instance(const std::string& name) const
{
    auto found = resolved_->byName.find(name);
    return found == resolved_->byName.end() ? nullptr : instances_[found->second].get();
}

}  // namespace blocksim
