// Between numpy arrays and the engine's matrices, and the errors Python sees.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <string>
#include <vector>

#include "engine/base/dense_matrix.h"

namespace blocksim::python {

namespace py = pybind11;

// A real 2-D matrix from a numpy array (or anything numpy.asarray takes): a
// scalar is 1 x 1, a 1-D array one row, as in model files. The elements are
// copied once, straight into the column-major matrix, whatever the strides and
// real dtype. `what` names the argument in TypeError messages.
DenseMatrix matrixFromArray(py::handle value, const std::string& what);

// A (rows x cols) float64 array over the matrix's own elements (moved, not copied).
py::array arrayFromMatrix(DenseMatrix&& M);

// A C-order (rows x cols) float64 array over `elements` (moved, not copied).
py::array arrayFromRows(std::vector<double>&& elements, std::size_t rows, std::size_t cols);

// Raises blocksim.ModelError (exit status 2) or blocksim.RunError (exit status
// 1) for `e` as the command maps it, with `what()` as the message and `rows`
// (None or the run's rows before the fault) attached. `command` names the
// command in the out-of-memory message, as the command's own does.
[[noreturn]] void raiseFor(const std::exception& e, const std::string& command, py::object rows = py::none());

// Raises the named class of blocksim._errors with `message`.
[[noreturn]] void raiseError(const char* cls, const std::string& message, py::object rows = py::none());

// Python may call in from any of its threads. The runtime counts a thread's
// arrays once its store is attached, and gives the thread's cached blocks back
// when it detaches; the thread that imported the module (and so loaded the
// runtime) is attached for good. Declare one before anything that makes arrays.
class ThreadStore {
public:
    ThreadStore();
    ~ThreadStore();
    ThreadStore(const ThreadStore&) = delete;
    ThreadStore& operator=(const ThreadStore&) = delete;

    // Called once, by the module's initialisation.
    static void markImportingThread();

private:
    bool attached_ = false;
};

// Calls `body`, turning every C++ exception into the module's Python exceptions.
template <typename F>
auto guarded(const std::string& command, F&& body) -> decltype(body())
{
    try {
        return body();
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::exception& e) {
        raiseFor(e, command);
    } catch (...) {
        raiseError("ModelError", "unknown error");
    }
}

}  // namespace blocksim::python
