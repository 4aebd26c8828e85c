/*
 * Turns Python values into column-major matrices, hands C++ results back as numpy arrays without
 * copying, and raises the package's Python exceptions. Input passes through matrixFromArray, which
 * settles shape and byte order before copyByType selects the element type and copyStrided does the
 * single copy. Output goes the other way: the C++ buffer moves to the heap and a capsule frees it
 * when the last array using it goes. The importing thread's id is the one piece of shared state,
 * and it has to be recorded before the first ThreadStore is made.
 */
#include "python/convert.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "engine/base/errors.h"
#include "runtime/runtime.h"

namespace blocksim::python {

namespace {

// Walks the array by its byte strides, so slices, transposes and negative steps need no special
// case. A 0-D array has both strides zero and a 1-D array uses its only stride across columns.
// Integers beyond 2^53 may round in the conversion: 2^53 + 1 becomes 2^53.
template <typename T>
void copyStrided(const py::array& a, std::int32_t rows, std::int32_t cols, DenseMatrix& out)
{
    const auto* base = static_cast<const char*>(a.data());
    const py::ssize_t rs = a.ndim() == 2 ? a.strides(0) : 0;
    const py::ssize_t cs = a.ndim() == 2 ? a.strides(1) : (a.ndim() == 1 ? a.strides(0) : 0);
    for (std::int32_t c = 0; c < cols; ++c) {
        for (std::int32_t r = 0; r < rows; ++r) {
            T v;
            // Numpy allows elements at unaligned addresses, so the bytes are copied into a local
            // instead of being read through a T pointer.
            std::memcpy(&v, base + r * rs + c * cs, sizeof v);
            out.at(r, c) = static_cast<double>(v);
        }
    }
}

// Returns false with `out` unfilled when no case fits, as for complex, object or half-precision
// arrays; the caller turns that into a TypeError. Where long double is 8 bytes, the double case
// above it matches first.
bool copyByType(const py::array& a, std::int32_t rows, std::int32_t cols, DenseMatrix& out)
{
    const char kind = a.dtype().kind();
    const auto size = a.itemsize();
    if (kind == 'f' && size == 8) return copyStrided<double>(a, rows, cols, out), true;
    if (kind == 'f' && size == 4) return copyStrided<float>(a, rows, cols, out), true;
    if (kind == 'f' && size == sizeof(long double)) return copyStrided<long double>(a, rows, cols, out), true;
    if (kind == 'i' && size == 8) return copyStrided<std::int64_t>(a, rows, cols, out), true;
    if (kind == 'i' && size == 4) return copyStrided<std::int32_t>(a, rows, cols, out), true;
    if (kind == 'i' && size == 2) return copyStrided<std::int16_t>(a, rows, cols, out), true;
    if (kind == 'i' && size == 1) return copyStrided<std::int8_t>(a, rows, cols, out), true;
    if (kind == 'u' && size == 8) return copyStrided<std::uint64_t>(a, rows, cols, out), true;
    if (kind == 'u' && size == 4) return copyStrided<std::uint32_t>(a, rows, cols, out), true;
    if (kind == 'u' && size == 2) return copyStrided<std::uint16_t>(a, rows, cols, out), true;
    if (kind == 'u' && size == 1) return copyStrided<std::uint8_t>(a, rows, cols, out), true;
    if (kind == 'b' && size == 1) return copyStrided<bool>(a, rows, cols, out), true;
    return false;
}

// Guards the narrowing to 32 bits: 2^31 - 1 passes, 2^31 raises ValueError naming the argument.
std::int32_t dimension(py::ssize_t n, const std::string& what)
{
    if (n > std::numeric_limits<std::int32_t>::max()) throw py::value_error(what + ": too many rows or columns");
    return static_cast<std::int32_t>(n);
}

}  // namespace

DenseMatrix matrixFromArray(py::handle value, const std::string& what)
{
    py::array a;
    if (py::isinstance<py::array>(value)) {
        a = py::reinterpret_borrow<py::array>(value);
    } else {
        // Lists and scalars: numpy reads them; their elements are copied once below.
        py::object asarray = py::module_::import("numpy").attr("asarray");
        a = asarray(value);
    }
    if (a.ndim() > 2) {
        throw py::type_error(what + ": expected a 2-D array (or a row or a number), got " + std::to_string(a.ndim()) +
                             " dimensions");
    }
    // Elements are read as the machine holds numbers; another byte order is turned first.
    if (!a.dtype().attr("isnative").cast<bool>()) a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));
    const std::int32_t rows = a.ndim() == 2 ? dimension(a.shape(0), what) : 1;
    const std::int32_t cols = a.ndim() == 2   ? dimension(a.shape(1), what)
                              : a.ndim() == 1 ? dimension(a.shape(0), what)
                                              : 1;
    DenseMatrix out(rows, cols);
    if (!copyByType(a, rows, cols, out)) {
        throw py::type_error(what + ": expected real numbers, got an array of dtype " +
                             py::str(a.dtype()).cast<std::string>());
    }
    return out;
}

py::array arrayFromMatrix(DenseMatrix&& M)
{
    // From here the capsule owns the matrix. Passing it as the array's base makes numpy use the
    // buffer in place and keep it alive. Strides are {8, 8 * rows}, so a 3 x 2 matrix steps 8
    // bytes down a column and 24 to the next.
    auto* owned = new DenseMatrix(std::move(M));
    py::capsule owner(owned, [](void* p) { delete static_cast<DenseMatrix*>(p); });
    const py::ssize_t item = sizeof(double);
    return py::array(py::dtype::of<double>(), {py::ssize_t{owned->rows}, py::ssize_t{owned->cols}},
                     {item, item * owned->rows}, owned->data.data(), owner);
}

py::array arrayFromRows(std::vector<double>&& elements, std::size_t rows, std::size_t cols)
{
    // Same ownership as arrayFromMatrix, but row-major: a 2 x 3 array has strides {24, 8}.
    auto* owned = new std::vector<double>(std::move(elements));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    const py::ssize_t item = sizeof(double);
    return py::array(py::dtype::of<double>(), {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)},
                     {item * static_cast<py::ssize_t>(cols), item}, owned->data(), owner);
}

namespace {
std::thread::id gImportingThread;
}

void ThreadStore::markImportingThread()
{
    gImportingThread = std::this_thread::get_id();
}

ThreadStore::ThreadStore()
{
    // The importing thread keeps its store for good, so attached_ stays false and the destructor
    // leaves that store alone.
    if (std::this_thread::get_id() == gImportingThread) return;
    attachThreadArrayStore();
    attached_ = true;
}

ThreadStore::~ThreadStore()
{
    if (attached_) detachThreadArrayStore();
}

void raiseError(const char* cls, const std::string& message, py::object rows)
{
    // Needs the GIL. `rows` is set on the instance before it becomes the pending error, which
    // error_already_set then picks up.
    py::object type = py::module_::import("blocksim._errors").attr(cls);
    py::object error = type(message);
    error.attr("rows") = rows;
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

void raiseFor(const std::exception& e, const std::string& command, py::object rows)
{
    // Tested first so the message names the command. raiseError does not return, so no else is
    // needed.
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        raiseError("RunError", "out of memory in blocksim " + command, rows);
    raiseError(exitStatusFor(e) == kExitRunError ? "RunError" : "ModelError", e.what(), rows);
}

}  // namespace blocksim::python
