// Extraction (recording/extract.hpp) for the Python package: thresh.extract calls _extract, so
// that Python writes the very snippets thresh-detect --extract writes. Paths cross as bytes.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "bindings.hpp"
#include "recording/datatypes.hpp"
#include "recording/extract.hpp"

namespace py = pybind11;

namespace thresh_py {

void bind_extract(py::module_ &m) {
  // The run limit is a value the caller gave that the recording exceeds: ValueError, as the CLI's exit 1.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const recording::TooManyRuns &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  m.def(
      "_extract",
      [](const py::bytes &path, const py::object &datatype, const py::bytes &dir, float threshold,
         std::uint64_t gap, std::uint64_t pad, std::uint64_t max_runs, std::uint64_t max_length,
         std::optional<double> rate) {
        std::optional<thresh_datatype> given;
        if (!datatype.is_none()) given = recording::parse_datatype(datatype.cast<std::string>(), "extract()");
        recording::ExtractOptions opt{.dir = dir, .threshold = threshold, .gap = gap, .pad = pad,
                                      .max_runs = max_runs, .max_length = max_length, .rate = rate,
                                      .max_runs_name = "max_runs"};
        const std::string source = path;  // read while the GIL is held
        std::vector<std::string> written;
        {
          py::gil_scoped_release unlocked;
          written = recording::extract_recording(source, given, "extract()", opt);
        }
        py::list out;
        for (const auto &p : written) out.append(py::bytes(p));
        return out;
      },
      py::arg("path"), py::arg("datatype"), py::arg("dir"), py::arg("threshold"), py::arg("gap"), py::arg("pad"),
      py::arg("max_runs"), py::arg("max_length"), py::arg("rate"),
      "_extract(path: bytes, datatype, dir: bytes, threshold, gap, pad, max_runs, max_length, rate) -> list of bytes\n\n"
      "Each run of the recording at `path` written to `dir` as its own SigMF recording; use thresh.extract.");
  m.attr("_EXTRACT_MAX_RUNS") = recording::kDefaultMaxRuns;
  m.attr("_EXTRACT_MAX_LENGTH") = recording::kDefaultMaxLength;
}

}  // namespace thresh_py
