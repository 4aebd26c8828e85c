// blocksim.coordinate: the coordinate command's iteration, its result and history as arrays.
#pragma once

#include <pybind11/pybind11.h>

namespace blocksim::python {

namespace py = pybind11;

// `arguments` as the package's Python layer prepared them (python/blocksim/__init__.py).
py::dict coordinate(const py::dict& arguments);

}  // namespace blocksim::python
