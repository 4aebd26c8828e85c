// blocksim.run and blocksim.check. Both take the arguments as the package's
// Python layer prepared them (python/blocksim/__init__.py) and return
// (result, warnings).
#pragma once

#include <pybind11/pybind11.h>

namespace blocksim::python {

namespace py = pybind11;

py::tuple run(const py::dict& arguments);
py::tuple check(const py::dict& arguments);

}  // namespace blocksim::python
