// blocksim.dare and blocksim.series: the riccati command's results.
#pragma once

#include <pybind11/pybind11.h>

namespace blocksim::python {

namespace py = pybind11;

py::object dare(py::handle A, py::handle B, py::handle Q, py::handle R, py::handle N, py::handle M, bool gain,
                bool poles, bool report);
py::object series(py::handle A, py::handle B, py::handle Q, py::handle R, py::handle F, py::handle horizon,
                  const std::string& order);

}  // namespace blocksim::python
