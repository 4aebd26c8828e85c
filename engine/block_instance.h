// One block instance driven through its library's gateway: the engine's and
// the test bench's way to run a callback and read what the block declared.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/dense_matrix.h"
#include "engine/model/model_value.h"
#include "engine/sfunction_library.h"
#include "runtime/runtime.h"

namespace blocksim {

// What one callback came to.
struct CallOutcome {
    enum class Kind {
        Ok,
        ErrorStatus,  // the block (or the glue) set the error status
        ErrorCall,    // the error call ended the callback
    };
    Kind kind = Kind::Ok;
    std::string message;
    bool ok() const { return kind == Kind::Ok; }
};

// Host-owned parameter arrays, one per distinct value (bit for bit): blocks
// given equal values, typically the same workspace entry, read one array.
// Must outlive every block that uses it.
class ParameterPool {
public:
    ParameterPool() = default;
    ~ParameterPool();
    ParameterPool(const ParameterPool&) = delete;
    ParameterPool& operator=(const ParameterPool&) = delete;
    // The array holding `value`, made on first use, shared by equal values.
    // Throws MexError when the runtime cannot make the array.
    const mxArray* intern(const DenseMatrix& value);
    // The same for a model value: an array that views the value's own elements
    // (no copy; the pool keeps the value alive), found again without comparing
    // bits when the same value comes back.
    const mxArray* intern(const ModelValue& value);
    std::size_t size() const { return count_; }

private:
    std::unordered_multimap<std::uint64_t, mxArray*> byBits_;         // by a hash of the value
    std::unordered_map<const DenseMatrix*, const mxArray*> byValue_;  // model values met before
    std::vector<ModelValue> held_;                                    // the values the views read, and byValue_'s keys
    const mxArray* find(const DenseMatrix& value, std::uint64_t hash) const;
    std::size_t count_ = 0;
};

// From the start of a cache line: a hit fetches the record's first lines.
class alignas(64) BlockInstance {
public:
    // name: the block's name in the model, for messages.
    BlockInstance(std::shared_ptr<SFunctionLibrary> library, std::string name);
    ~BlockInstance();
    BlockInstance(const BlockInstance&) = delete;
    BlockInstance& operator=(const BlockInstance&) = delete;

    const std::string& name() const { return record_.path; }
    const SFunctionLibrary& library() const { return *library_; }

    // Replaces the dialog parameters with host-owned copies of its own, or
    // with the pool's arrays, shared with other blocks.
    void setParameters(const std::vector<DenseMatrix>& parameters);
    void setParameters(const std::vector<DenseMatrix>& parameters, ParameterPool& pool);
    // Appends the pool's array for `value` as the next parameter (after
    // setParameters with none, the first). Throws MexError when the runtime
    // cannot make the array.
    void addParameter(const ModelValue& value, ParameterPool& pool);

    // Runs one callback at time t through the gateway, inside the protected
    // boundary: an error call is caught, the arrays the callback created and
    // did not store in PWork are reclaimed, and the outcome says what happened.
    CallOutcome call(std::int32_t request, double t = 0.0, int tid = 0);
    CallOutcome initializeSizes() { return call(BLOCKSIM_REQ_INITIALIZE_SIZES); }
    CallOutcome initializeSampleTimes() { return call(BLOCKSIM_REQ_INITIALIZE_SAMPLE_TIMES); }
    CallOutcome initializeConditions() { return call(BLOCKSIM_REQ_INITIALIZE_CONDITIONS); }
    CallOutcome outputs(double t) { return call(BLOCKSIM_REQ_OUTPUTS, t); }
    CallOutcome update(double t) { return call(BLOCKSIM_REQ_UPDATE, t); }
    CallOutcome terminate() { return call(BLOCKSIM_REQ_TERMINATE); }

    // Declared sizes.
    int numSFcnParams() const { return record_.numSFcnParams; }
    int numParametersGiven() const { return static_cast<int>(record_.params.size()); }
    int numContStates() const { return record_.numContStates; }
    int numDiscStates() const { return record_.numDiscStates; }
    int numInputPorts() const { return record_.numInputPorts; }
    int inputPortWidth(int port) const;
    bool directFeedThrough(int port) const;
    int numOutputPorts() const { return record_.numOutputPorts; }
    int outputPortWidth(int port) const;
    int numSampleTimes() const { return record_.numSampleTimes; }
    double sampleTime(int k) const;
    double offsetTime(int k) const;
    int numRWork() const { return record_.numRWork; }
    int numIWork() const { return record_.numIWork; }
    int numPWork() const { return record_.numPWork; }
    int numModes() const { return record_.numModes; }
    int numNonsampledZCs() const { return record_.numNonsampledZCs; }
    unsigned options() const { return record_.options; }
    bool portCountRefused() const { return record_.portCountRefused; }
    const char* errorStatus() const { return record_.errorStatus; }

    // States, outputs and PWork as the block left them.
    std::span<const double> states() const { return record_.discStates; }
    std::span<double> mutableStates() { return record_.discStates; }
    std::span<const double> output(int port) const;
    std::span<void* const> pwork() const { return record_.pwork; }

    // Input ports. setInput copies values into a buffer the instance owns (the
    // test bench's way); connectInput points the port at a host buffer whose
    // elements the engine keeps up to date (the model's way). Both must give
    // at least the declared width.
    void setInput(int port, std::vector<double> values);
    void connectInput(int port, const double* elements, std::size_t count);
    // One pointer per element, as a model's mux gathers them from several ports.
    void connectInputPointers(int port, const std::vector<const double*>& elements);
    // connectInputPointers, the block then reading `elements` itself, which
    // must stay alive and unchanged while the block runs.
    void shareInputPointers(int port, const std::vector<const double*>& elements);
    // The host's byte saying whether every element of the port's signal is
    // known finite (the blocks then leave out what only a NaN or an infinity
    // would change), kFiniteness... in runtime.h; a block's question marks it
    // asked. It must outlive the run. Null: not known.
    void shareInputFiniteness(int port, unsigned char* known);

    // Test hooks: make the port-count declarations answer 0.
    void refuseInputPortCount(bool refuse) { record_.refuseInputPortCount = refuse; }
    void refuseOutputPortCount(bool refuse) { record_.refuseOutputPortCount = refuse; }

    SimStruct* record() { return &record_; }
    const SimStruct* record() const { return &record_; }

    // A hit calls thousands of instances one after another, each reading
    // memory no other call touched: fetching the next ones' records, then
    // what those records point at, while this one runs, hides the misses.
    // In steps, as each reads what the one before fetched.
    void prefetchRecord() const;
    void prefetchPointees() const;
    // What the block said a callback reads (blocksimSetHotSpans): the list,
    // then the lines on it.
    void prefetchHotList(int callback) const;
    void prefetchHotLines(int callback) const;
    std::size_t hotLineCount(int callback) const;
    // Where a hit's reads of this instance lie: its record, what the record
    // points at and the lines its lists name, as addresses within each page.
    void addHitAddresses(std::vector<std::uintptr_t>& to) const;

private:
    // What a call reads first, then the record (its head and hit fields first).
    std::shared_ptr<SFunctionLibrary> library_;
    BlocksimHostCall hostCall_{};
    mxArray* hostCallArray_ = nullptr;
    SimStruct record_;
    std::vector<std::vector<double>> ownedInputs_;
    bool ownsParameters_ = false;
    void releaseParameters();
    SimStruct::InputPort& inputToConnect(int port, std::size_t count);
};

}  // namespace blocksim
