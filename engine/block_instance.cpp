/*
 * Runs one block of an S-function library: its state sits in one record, and call() enters the
 * library with an array that leads to that record and says what is requested. Parameters reach the
 * record as host arrays, either made and owned by the block or shared through a ParameterPool that
 * must outlive their use. Inputs are wired as pointers to elements kept elsewhere, except that
 * setInput takes the values over. The prefetch methods change no state; they warm the cache in
 * stages, the record first, then what it points to, then the lines behind that.
 */
#include "engine/block_instance.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/base/message_text.h"

namespace blocksim {

BlockInstance::BlockInstance(std::shared_ptr<SFunctionLibrary> library, std::string name) : library_(std::move(library))
{
    record_.path = std::move(name);
    hostCall_.magic = BLOCKSIM_HOST_CALL_MAGIC;
    hostCall_.version = BLOCKSIM_HOST_CALL_VERSION;
    // The address of a member, so the instance must stay where it was constructed.
    hostCall_.S = &record_;
    // Made once, so that a hit's calls allocate nothing.
    hostCallArray_ = blocksimCreateHostCallArray(&hostCall_);
}

BlockInstance::~BlockInstance()
{
    releaseParameters();
    mxDestroyArray(hostCallArray_);
}

// byValue_ refers to the same arrays, so they are destroyed through byBits_ alone. The values in
// held_ go after this body, so a view is gone before the elements it shows.
ParameterPool::~ParameterPool()
{
    for (auto& [hash, array] : byBits_) mxDestroyArray(array);
}

namespace {

// FNV-1a over the shape, then word by word over the bits of the data.
std::uint64_t hashOf(const DenseMatrix& value)
{
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void* bytes, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
    };
    mix(&value.rows, sizeof value.rows);
    mix(&value.cols, sizeof value.cols);
    // Hashing the bits agrees with the memcmp in holds(): 0.0 and -0.0 hash apart, and a NaN
    // matches a NaN of the same bits, which == would deny.
    for (double v : value.data) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        h = (h ^ bits) * 1099511628211ull;
    }
    return h;
}

// The shape is compared first, so a 2x3 and a 3x2 matrix with the same elements stay distinct and
// memcmp runs over equal lengths. Empty data skips memcmp, as its pointers may be null.
bool holds(const mxArray* array, const DenseMatrix& value)
{
    if (mxGetM(array) != static_cast<std::size_t>(value.rows) ||
        mxGetN(array) != static_cast<std::size_t>(value.cols)) {
        return false;
    }
    return value.data.empty() ||
           std::memcmp(mxGetPr(array), value.data.data(), value.data.size() * sizeof(double)) == 0;
}

}  // namespace

const mxArray* ParameterPool::find(const DenseMatrix& value, std::uint64_t hash) const
{
    // Different values can share a hash, so each candidate under it is compared in full.
    auto [first, last] = byBits_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (holds(it->second, value)) return it->second;
    }
    return nullptr;
}

// The pool owns the array returned; a block that uses it must not destroy it.
const mxArray* ParameterPool::intern(const DenseMatrix& value)
{
    const std::uint64_t hash = hashOf(value);
    if (const mxArray* found = find(value, hash)) return found;
    mxArray* array = createHostArray(value.rows, value.cols, value.data.data());
    byBits_.emplace(hash, array);
    ++count_;
    return array;
}

const mxArray* ParameterPool::intern(const ModelValue& value)
{
    // A value seen before is recognised by its address, which spares hashing a large matrix again
    // for each block that takes it.
    auto known = byValue_.find(&*value);
    if (known != byValue_.end()) return known->second;
    const std::uint64_t hash = hashOf(*value);
    const mxArray* array = find(*value, hash);
    if (array == nullptr) {
        // The model's own elements, not a copy: the pool keeps the value alive.
        mxArray* view = createHostArrayView(value->rows, value->cols, value->data.data());
        held_.push_back(value);
        byBits_.emplace(hash, view);
        ++count_;
        array = view;
    }
    byValue_.emplace(&*value, array);
    return array;
}

void BlockInstance::releaseParameters()
{
    // One flag speaks for the whole list, so owned and pooled arrays must never be mixed in it.
    // Pooled ones are merely forgotten here.
    if (ownsParameters_) {
        for (const mxArray* p : record_.params) mxDestroyArray(const_cast<mxArray*>(p));
    }
    record_.params.clear();
}

void BlockInstance::setParameters(const std::vector<DenseMatrix>& parameters)
{
    releaseParameters();
    // Set before the loop, so that if making a later array throws, those already in the list are
    // still freed with the block.
    ownsParameters_ = true;
    for (const auto& p : parameters) record_.params.push_back(createHostArray(p.rows, p.cols, p.data.data()));
}

void BlockInstance::setParameters(const std::vector<DenseMatrix>& parameters, ParameterPool& pool)
{
    releaseParameters();
    ownsParameters_ = false;
    for (const auto& p : parameters) record_.params.push_back(pool.intern(p));
}

// Appends, unlike setParameters. Owned arrays are dropped first: after two owned parameters, one
// call leaves a list of one, and a second call makes it two.
void BlockInstance::addParameter(const ModelValue& value, ParameterPool& pool)
{
    if (ownsParameters_) releaseParameters();
    ownsParameters_ = false;
    record_.params.push_back(pool.intern(value));
}

void BlockInstance::prefetchRecord() const
{
    // Up to the record's first field a hit does not read.
    const char* at = reinterpret_cast<const char*>(this);
    const char* end = reinterpret_cast<const char*>(&record_.path);
    for (; at < end; at += 64) __builtin_prefetch(at);
    // The record need not start on a cache line. If it starts 32 bytes into one and the range is
    // 100 bytes, the loop touches bytes 0 and 64, which lie on the first two lines, while byte 99
    // lies on a third.
    __builtin_prefetch(end - 1);
}

// Reads the vectors' pointers out of the record, so it pays off once the lines asked for by
// prefetchRecord have arrived.
void BlockInstance::prefetchPointees() const
{
    __builtin_prefetch(record_.params.data());
    const char* inputs = reinterpret_cast<const char*>(record_.inputs.data());
    for (std::size_t b = 0; b < record_.inputs.size() * sizeof(record_.inputs[0]); b += 64) __builtin_prefetch(inputs + b);
    __builtin_prefetch(record_.head.discStates);
    __builtin_prefetch(record_.pwork.data());
    const char* user = static_cast<const char*>(record_.head.userData);
    // With no hot runs listed for either callback, the first four lines of the user data stand in
    // for them. A prefetch past the end of a smaller object does not fault.
    if (user != nullptr && record_.hotRuns[0].empty() && record_.hotRuns[1].empty()) {
        for (std::size_t b = 0; b < 256; b += 64) __builtin_prefetch(user + b);
    }
    // The ports' buffers a step later (prefetchHotLines): reading where they
    // lie now would wait on this vector's own line.
    __builtin_prefetch(record_.outputs.data());
    __builtin_prefetch(hostCallArray_);
}

// Appends to `to` without clearing, sorting or removing duplicates. Null pointers, as empty
// vectors may give, are left out.
void BlockInstance::addHitAddresses(std::vector<std::uintptr_t>& to) const
{
    auto add = [&to](const void* p) {
        if (p != nullptr) to.push_back(reinterpret_cast<std::uintptr_t>(p));
    };
    add(this);
    add(record_.params.data());
    add(record_.inputs.data());
    for (const SimStruct::InputPort& port : record_.inputs) {
        // A shared pointer table takes precedence over the port's own, which shareInputPointers
        // empties.
        add(port.sharedPtrs != nullptr ? port.sharedPtrs : port.signalPtrs.data());
    }
    for (const SimStruct::OutputPort& port : record_.outputs) add(port.signal.data());
    add(record_.outputs.data());
    add(record_.pwork.data());
    add(record_.head.discStates);
    add(hostCallArray_);
    for (const auto& list : record_.hotRuns) {
        add(list.data());
        for (const HotRun run : list) add(run.first());
    }
}

// Fetches the list of runs itself, which prefetchHotLines then has to read to find the lines.
void BlockInstance::prefetchHotList(int callback) const
{
    const auto& list = record_.hotRuns[callback];
    const char* runs = reinterpret_cast<const char*>(list.data());
    const std::size_t bytes = list.size() * sizeof(list[0]);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(runs + b);
}

// Counts the lines of the runs alone, not the output buffers that prefetchHotLines also touches; a
// line in two runs counts twice.
std::size_t BlockInstance::hotLineCount(int callback) const
{
    std::size_t lines = 0;
    for (const HotRun run : record_.hotRuns[callback]) lines += run.lines();
    return lines;
}

void BlockInstance::prefetchHotLines(int callback) const
{
    // Just the first line of each output buffer; the runs below are fetched whole, so one of 3
    // lines touches offsets 0, 64 and 128.
    for (const SimStruct::OutputPort& port : record_.outputs) __builtin_prefetch(port.signal.data());
    for (const HotRun run : record_.hotRuns[callback]) {
        const char* line = run.first();
        for (std::size_t k = 0; k < run.lines(); ++k, line += 64) __builtin_prefetch(line);
    }
}

// Exceptions from the library's entry do not leave this method: they come back as ErrorCall, while
// an error the function records before returning normally comes back as ErrorStatus. If both
// happen, the exception is the one reported.
CallOutcome BlockInstance::call(std::int32_t request, double t, int tid)
{
    record_.t = t;
    // Cleared so that an error left by an earlier call is not reported again for this one.
    record_.errorStatus = nullptr;
    // Field by field: the head's userData is the block's.
    record_.head.params = record_.params.data();
    // Pointer and count are set again on each call, because a change of parameters can move the
    // vector's storage.
    record_.head.paramCount = static_cast<int_T>(record_.params.size());
    hostCall_.request = request;
    hostCall_.tid = tid;
    const mxArray* prhs[1] = {hostCallArray_};
    // Taken before the entry, so that arrays made during the call can be told from older ones.
    const std::uint64_t mark = newestArraySerial();
    CallOutcome outcome;
    try {
        library_->entry(0, nullptr, 1, prhs);
    } catch (const MexError& e) {
        outcome = {CallOutcome::Kind::ErrorCall, e.what()};
    } catch (const std::bad_alloc&) {
        // This handler must stay ahead of std::exception, its base class, or the plain wording
        // would never be used.
        outcome = {CallOutcome::Kind::ErrorCall, "out of memory"};
    } catch (const std::exception& e) {
        outcome = {CallOutcome::Kind::ErrorCall, e.what()};
    } catch (...) {
        outcome = {CallOutcome::Kind::ErrorCall, "unknown exception in S-function"};
    }
    if (!outcome.ok()) {
        // The exception cut the function short, so what it had made by then is reclaimed here; a
        // normal return, even with an error status, skips this.
        reclaimArraysSince(mark, &record_);
        return outcome;
    }
    if (record_.errorStatus != nullptr) return {CallOutcome::Kind::ErrorStatus, record_.errorStatus};
    return outcome;
}

// A port that does not exist reads as width 0. An existing one gives the stored number, which may
// be negative; inputToConnect counts that as 0.
int BlockInstance::inputPortWidth(int port) const
{
    if (port < 0 || static_cast<std::size_t>(port) >= record_.inputs.size()) return 0;
    return record_.inputs[static_cast<std::size_t>(port)].width;
}

bool BlockInstance::directFeedThrough(int port) const
{
    if (port < 0 || static_cast<std::size_t>(port) >= record_.inputs.size()) return false;
    return record_.inputs[static_cast<std::size_t>(port)].directFeedThrough != 0;
}

int BlockInstance::outputPortWidth(int port) const
{
    if (port < 0 || static_cast<std::size_t>(port) >= record_.outputs.size()) return 0;
    return record_.outputs[static_cast<std::size_t>(port)].width;
}

// A missing entry reads as 0.0, the same as a stored 0.0, so the caller has to know how many there
// are.
double BlockInstance::sampleTime(int k) const
{
    if (k < 0 || static_cast<std::size_t>(k) >= record_.sampleTimes.size()) return 0.0;
    return record_.sampleTimes[static_cast<std::size_t>(k)];
}

double BlockInstance::offsetTime(int k) const
{
    if (k < 0 || static_cast<std::size_t>(k) >= record_.offsetTimes.size()) return 0.0;
    return record_.offsetTimes[static_cast<std::size_t>(k)];
}

// A view of the port's own buffer, not a copy: later calls change what it shows. A port that does
// not exist gives an empty span.
std::span<const double> BlockInstance::output(int port) const
{
    if (port < 0 || static_cast<std::size_t>(port) >= record_.outputs.size()) return {};
    return record_.outputs[static_cast<std::size_t>(port)].signal;
}

void BlockInstance::setInput(int port, std::vector<double> values)
{
    if (port < 0 || static_cast<std::size_t>(port) >= record_.inputs.size()) {
        throw std::out_of_range("input port " + std::to_string(port) + " of '" + name() + "' does not exist");
    }
    // Growing the outer vector moves the inner ones but not their elements, so pointers already
    // wired to other ports stay good.
    if (ownedInputs_.size() < record_.inputs.size()) ownedInputs_.resize(record_.inputs.size());
    auto& buffer = ownedInputs_[static_cast<std::size_t>(port)];
    buffer = std::move(values);
    connectInput(port, buffer.data(), buffer.size());
}

// Input port `port`, which `count` elements are to feed: its width, at most.
SimStruct::InputPort& BlockInstance::inputToConnect(int port, std::size_t count)
{
    if (port < 0 || static_cast<std::size_t>(port) >= record_.inputs.size()) {
        throw std::out_of_range("input port " + std::to_string(port) + " of '" + name() + "' does not exist");
    }
    auto& p = record_.inputs[static_cast<std::size_t>(port)];
    const std::size_t width = p.width < 0 ? 0 : static_cast<std::size_t>(p.width);
    // Extra elements are accepted and ignored: a port of width 3 takes 5 and uses the first 3, but
    // 2 throws.
    if (count < width) {
        throw std::invalid_argument("input port " + std::to_string(port) + " of '" + name() + "' needs " +
                                    countOf(static_cast<long long>(width), "element", "elements") + ", got " +
                                    std::to_string(count));
    }
    return p;
}

// Stores addresses, not values, so the elements must stay in place while the port is connected,
// and a change to them shows at the next read.
void BlockInstance::connectInput(int port, const double* elements, std::size_t count)
{
    auto& p = inputToConnect(port, count);
    const std::size_t width = p.width < 0 ? 0 : static_cast<std::size_t>(p.width);
    p.signalPtrs.resize(width);
    for (std::size_t e = 0; e < width; ++e) p.signalPtrs[e] = elements + e;
    p.sharedPtrs = nullptr;
    // The finiteness byte belonged to the former source, so shareInputFiniteness has to be called
    // after connecting, not before.
    p.knownFinite = nullptr;
}

// The pointers are copied, so the caller's vector may go; the elements they point to must stay.
void BlockInstance::connectInputPointers(int port, const std::vector<const double*>& elements)
{
    auto& p = inputToConnect(port, elements.size());
    const std::size_t width = p.width < 0 ? 0 : static_cast<std::size_t>(p.width);
    p.signalPtrs.assign(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(width));
    p.sharedPtrs = nullptr;
    p.knownFinite = nullptr;
}

// No copy of its own: at a thousand blocks reading the whole state, the
// copies were a hundred megabytes between the records a hit reads.
void BlockInstance::shareInputPointers(int port, const std::vector<const double*>& elements)
{
    auto& p = inputToConnect(port, elements.size());
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<const real_T*>().swap(p.signalPtrs);
    // Borrowed storage: the caller's vector must neither be destroyed nor reallocate while the
    // port uses it.
    p.sharedPtrs = elements.data();
    p.knownFinite = nullptr;
}

// Keeps the caller's pointer, so the byte must outlive the connection; connecting the port again
// drops it.
void BlockInstance::shareInputFiniteness(int port, unsigned char* known)
{
    if (port < 0 || static_cast<std::size_t>(port) >= record_.inputs.size()) {
        throw std::out_of_range("input port " + std::to_string(port) + " of '" + name() + "' does not exist");
    }
    record_.inputs[static_cast<std::size_t>(port)].knownFinite = known;
}

}  // namespace blocksim
