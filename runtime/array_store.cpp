// The array store: every mxArray lives in one heap block (header, then its
// elements), recycled through a free list per size class, so that a block's
// create/destroy of small matrices at every step costs no heap allocation in
// steady state. Live arrays sit on one intrusive list, newest last, so a host
// can reclaim what a failed callback left behind.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/runtime.h"

enum : std::uint32_t { kNumericArray = 0, kHostCallArray = 1 };

struct mxArray_tag {
    std::size_t rows;
    std::size_t cols;
    double* pr;
    std::uint64_t serial;
    mxArray_tag* prev;
    mxArray_tag* next;
    BlocksimHostCall* hostCall;
    std::uint32_t kind;
    std::uint32_t sizeClass;
};

namespace {

// Classes 0..kExactClasses-1 hold exactly that many elements; above, one class
// per power of two. Arrays larger than the last class go straight to the heap.
constexpr std::size_t kExactClasses = 257;
constexpr std::size_t kPowerClasses = 24;  // up to 2^(8+24) elements
constexpr std::size_t kClassCount = kExactClasses + kPowerClasses;
constexpr std::uint32_t kUncachedClass = 0xffffffffu;
constexpr std::size_t kHeaderBytes = (sizeof(mxArray_tag) + 15) & ~std::size_t{15};
// No single array may exceed this many elements (2^31 - 1 per dimension is
// the model's limit; this bounds the product as well).
constexpr std::size_t kMaxElements = std::size_t{1} << 31;

struct FreeBlock {
    FreeBlock* next;
};

struct Store {
    FreeBlock* freeLists[kClassCount] = {};
    mxArray_tag* newest = nullptr;
    std::uint64_t serial = 0;
    std::uint64_t live = 0;
    std::uint64_t created = 0;
    std::uint64_t heapBlocks = 0;
    std::uint64_t cached = 0;
    std::uint64_t failAfter = 0;
};

Store& store()
{
    static Store s;
    return s;
}

std::uint32_t classOf(std::size_t count)
{
    if (count < kExactClasses) return static_cast<std::uint32_t>(count);
    std::size_t capacity = kExactClasses - 1;
    for (std::size_t c = 0; c < kPowerClasses; ++c) {
        capacity *= 2;
        if (count <= capacity) return static_cast<std::uint32_t>(kExactClasses + c);
    }
    return kUncachedClass;
}

std::size_t capacityOf(std::uint32_t sizeClass, std::size_t count)
{
    if (sizeClass == kUncachedClass) return count;
    if (sizeClass < kExactClasses) return sizeClass;
    return (kExactClasses - 1) << (sizeClass - kExactClasses + 1);
}

void* takeBlock(std::uint32_t sizeClass, std::size_t count)
{
    Store& s = store();
    if (sizeClass != kUncachedClass && s.freeLists[sizeClass] != nullptr) {
        FreeBlock* b = s.freeLists[sizeClass];
        s.freeLists[sizeClass] = b->next;
        --s.cached;
        return b;
    }
    std::size_t bytes = kHeaderBytes + capacityOf(sizeClass, count) * sizeof(double);
    void* p = std::malloc(bytes);
    if (p == nullptr) return nullptr;
    ++s.heapBlocks;
    return p;
}

void giveBlock(mxArray_tag* a)
{
    Store& s = store();
    if (a->sizeClass == kUncachedClass) {
        std::free(a);
        --s.heapBlocks;
        return;
    }
    FreeBlock* b = reinterpret_cast<FreeBlock*>(a);
    b->next = s.freeLists[a->sizeClass];
    s.freeLists[a->sizeClass] = b;
    ++s.cached;
}

void link(mxArray_tag* a)
{
    Store& s = store();
    a->serial = ++s.serial;
    a->prev = s.newest;
    a->next = nullptr;
    if (s.newest != nullptr) s.newest->next = a;
    s.newest = a;
    ++s.live;
    ++s.created;
}

void unlink(mxArray_tag* a)
{
    Store& s = store();
    if (a->next != nullptr) a->next->prev = a->prev;
    else s.newest = a->prev;
    if (a->prev != nullptr) a->prev->next = a->next;
    --s.live;
}

mxArray_tag* createArray(std::size_t m, std::size_t n, std::uint32_t kind)
{
    Store& s = store();
    if (s.failAfter != 0 && --s.failAfter == 0) mexErrMsgTxt("Out of memory.");
    if (m > kMaxElements || n > kMaxElements || (m != 0 && n > kMaxElements / m)) {
        mexErrMsgTxt("Requested array exceeds the maximum possible size.");
    }
    std::size_t count = m * n;
    std::uint32_t sizeClass = classOf(count);
    void* block = takeBlock(sizeClass, count);
    if (block == nullptr) mexErrMsgTxt("Out of memory.");
    auto* a = static_cast<mxArray_tag*>(block);
    a->rows = m;
    a->cols = n;
    a->pr = reinterpret_cast<double*>(static_cast<char*>(block) + kHeaderBytes);
    a->hostCall = nullptr;
    a->kind = kind;
    a->sizeClass = sizeClass;
    link(a);
    return a;
}

bool storedInPWork(const SimStruct* S, const mxArray_tag* a)
{
    if (S == nullptr) return false;
    return std::find(S->pwork.begin(), S->pwork.end(), static_cast<const void*>(a)) != S->pwork.end();
}

}  // namespace

extern "C" {

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity)
{
    return createArray(m, n, kNumericArray);
}

double* mxGetPr(const mxArray* pa)
{
    return pa == nullptr ? nullptr : pa->pr;
}

size_t mxGetM(const mxArray* pa)
{
    return pa == nullptr ? 0 : pa->rows;
}

size_t mxGetN(const mxArray* pa)
{
    return pa == nullptr ? 0 : pa->cols;
}

double mxGetScalar(const mxArray* pa)
{
    if (pa == nullptr || pa->rows == 0 || pa->cols == 0) return 0.0;
    return pa->pr[0];
}

void mxDestroyArray(mxArray* pa)
{
    if (pa == nullptr) return;
    unlink(pa);
    giveBlock(pa);
}

mxArray* blocksimCreateHostCallArray(BlocksimHostCall* call)
{
    mxArray_tag* a = createArray(0, 0, kHostCallArray);
    a->hostCall = call;
    return a;
}

BlocksimHostCall* blocksimGetHostCall(const mxArray* pa)
{
    if (pa == nullptr || pa->kind != kHostCallArray) return nullptr;
    return pa->hostCall;
}

}  // extern "C"

namespace blocksim {

StoreStats storeStats()
{
    const Store& s = store();
    return StoreStats{s.live, s.created, s.heapBlocks, s.cached};
}

std::uint64_t liveArrayCount()
{
    return store().live;
}

std::uint64_t newestArraySerial()
{
    return store().serial;
}

std::size_t reclaimArraysSince(std::uint64_t serial, SimStruct* S)
{
    std::size_t reclaimed = 0;
    mxArray_tag* a = store().newest;
    while (a != nullptr && a->serial > serial) {
        mxArray_tag* older = a->prev;
        if (a->kind == kNumericArray && !storedInPWork(S, a)) {
            mxDestroyArray(a);
            ++reclaimed;
        }
        a = older;
    }
    return reclaimed;
}

void failArrayCreationAfter(std::uint64_t k)
{
    store().failAfter = k;
}

void trimArrayStore()
{
    Store& s = store();
    for (auto& head : s.freeLists) {
        while (head != nullptr) {
            FreeBlock* next = head->next;
            std::free(head);
            head = next;
            --s.heapBlocks;
            --s.cached;
        }
    }
}

mxArray* createHostArray(std::int64_t rows, std::int64_t cols, const double* data)
{
    mxArray* a = createArray(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)),
                             static_cast<std::size_t>(std::max<std::int64_t>(cols, 0)), kNumericArray);
    std::size_t count = a->rows * a->cols;
    if (count != 0 && data != nullptr) std::memcpy(a->pr, data, count * sizeof(double));
    return a;
}

}  // namespace blocksim
