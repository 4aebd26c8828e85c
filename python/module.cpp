// The extension module behind `import blocksim` (blocksim/_blocksim): the
// package's __init__.py turns Python arguments into what these take, and holds
// the docstrings users see.
#include <pybind11/pybind11.h>

#include "engine/model/matrix_format.h"
#include "python/convert.h"
#include "python/coordinate.h"
#include "python/riccati.h"
#include "python/run.h"
#include "runtime/runtime.h"

#ifndef BLOCKSIM_VERSION
// Used only when the build does not define the version, so the module still compiles and has a
// `version` attribute.
#define BLOCKSIM_VERSION "0.0.0"
#endif

namespace py = pybind11;
using namespace blocksim::python;

PYBIND11_MODULE(_blocksim, m)
{
    // Module initialisation runs on the importing thread, so this records the right id. It has to
    // come before any call that makes a ThreadStore, or that thread would be attached and detached
    // like the others.
    ThreadStore::markImportingThread();
    m.doc() = "blocksim's engine, Riccati solver and coordination iteration (use the blocksim package)";
    m.attr("version") = BLOCKSIM_VERSION;
    m.def("run", &run, py::arg("arguments"), "blocksim.run's engine side: (result, warnings).");
    m.def("check", &check, py::arg("arguments"), "blocksim.check's engine side: (report, warnings).");
    m.def("dare", &dare, py::arg("A"), py::arg("B"), py::arg("Q"), py::arg("R"), py::arg("N"), py::arg("M"),
          py::arg("gain"), py::arg("poles"), py::arg("report"), "blocksim.dare's solver side.");
    m.def("series", &series, py::arg("A"), py::arg("B"), py::arg("Q"), py::arg("R"), py::arg("F"), py::arg("horizon"),
          py::arg("order"));
    m.def("coordinate", &coordinate, py::arg("arguments"), "blocksim.coordinate's iteration side.");
    m.def(
        "literal",
        [](py::handle value) {
            // guarded turns conversion failures into the package's exceptions; "run" only supplies
            // the command name for an out-of-memory message, and "value" names the argument in
            // type errors.
            return guarded("run", [&]() { return blocksim::formatMatrixLiteral(matrixFromArray(value, "value")); });
        },
        py::arg("value"), "The matrix literal text that reads back to the same bits.");
    m.def(
        "live_arrays", []() { return blocksim::liveArrayCount(); },
        "Arrays of the runtime's store created and not yet destroyed.");
}
