// The recording layer (recording/) for the Python package: thresh.recording's wrappers call
// these, so that Python and thresh-detect read recordings, datatypes, thresholds and output
// files by the same code. Paths cross as bytes (os.fsencode), so that any file name survives.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "recording/datatypes.hpp"
#include "recording/names.hpp"
#include "recording/numbers.hpp"
#include "recording/recording.hpp"
#include "recording/replace.hpp"
#include "recording/sigmf_meta.hpp"

namespace py = pybind11;

namespace {

// The Python value of a JSON value: dict, list, str, int, float, bool or None. The metadata's
// depth is bounded (kMaxNesting) before it is parsed, so the recursion is too.
py::object to_python(const recording::Json &v) {
  using Json = recording::Json;
  switch (v.type()) {
    case Json::value_t::object: {
      py::dict d;
      for (const auto &[key, item] : v.items()) d[py::str(key)] = to_python(item);
      return d;
    }
    case Json::value_t::array: {
      py::list l;
      for (const auto &item : v) l.append(to_python(item));
      return l;
    }
    case Json::value_t::string:
      return py::str(v.get_ref<const std::string &>());
    case Json::value_t::boolean:
      return py::bool_(v.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return py::int_(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return py::float_(v.get<double>());
    default:
      return py::none();
  }
}

// A recording's annotations as the layer keeps them (32 bytes each and the metadata's text), for
// thresh.recording.Annotations, which reads each as a dict only when asked for it.
using AnnotationTable = std::shared_ptr<recording::Annotations>;

// The field `get` of every annotation of `table`, as a numpy uint64 array.
template <class Get>
py::array_t<std::uint64_t> column(const recording::Annotations &table, Get get) {
  py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(table.items.size()));
  std::uint64_t *p = out.mutable_data();
  for (const auto &a : table.items) *p++ = get(a);
  return out;
}

const char *kind_name(recording::Kind kind) {
  switch (kind) {
    case recording::Kind::sigmf_pair:
      return "sigmf_pair";
    case recording::Kind::archive:
      return "archive";
    case recording::Kind::raw:
      break;
  }
  return "raw";
}

// The description open_recording gives, as a dict of thresh.recording.Recording's fields.
py::dict describe(recording::Recording &rec) {
  py::dict d;
  d["kind"] = kind_name(rec.kind);
  d["meta_path"] = rec.meta_path.empty() ? py::object(py::none()) : py::object(py::bytes(rec.meta_path));
  d["data_path"] = py::bytes(rec.data_path);
  d["data_offset"] = rec.data_offset;
  d["data_bytes"] = rec.data_bytes;
  d["samples"] = rec.samples;
  d["datatype"] = thresh_datatype_name(rec.datatype);
  d["global_object"] = to_python(rec.global);
  d["core_offset"] = rec.core_offset;
  d["sample_rate"] = rec.sample_rate ? py::object(py::float_(*rec.sample_rate)) : py::object(py::none());
  py::list captures;
  for (const auto &c : rec.captures)
    captures.append(py::make_tuple(c.sample_start, c.datetime ? py::object(py::str(*c.datetime)) : py::none(),
                                   c.frequency ? py::object(py::float_(*c.frequency)) : py::none()));
  d["captures"] = captures;
  d["annotations"] = py::cast(std::make_shared<recording::Annotations>(std::move(rec.annotations)));
  return d;
}

// The text `s` as a str, bytes that are not UTF-8 (a file name's) kept as os.fsdecode keeps them.
py::str text(const std::string &s) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

// Raises the Python exception of type `type` made from `args`; OSError picks its subclass by
// the errno (FileNotFoundError for ENOENT, ...).
void raise(PyObject *type, const py::tuple &args) {
  py::object e = py::reinterpret_steal<py::object>(PyObject_CallObject(type, args.ptr()));
  if (!e) return;  // the call set its own error
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
}

}  // namespace

namespace thresh_py {

void bind_recording(py::module_ &m) {
  static py::exception<recording::DatatypeError> datatype_error(m, "DatatypeError", PyExc_ValueError);
  datatype_error.attr("__doc__") = "A datatype a caller named is not known, is real, or contradicts the metadata.";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const recording::DatatypeError &e) {
      raise(datatype_error.ptr(), py::make_tuple(text(e.what())));
    } catch (const recording::UsageError &e) {
      raise(PyExc_ValueError, py::make_tuple(text(e.what())));
    } catch (const recording::InputError &e) {
      // A file that could not be opened or read: OSError(errno, strerror, file), as open() raises.
      if (e.code)
        raise(PyExc_OSError, py::make_tuple(e.code, std::strerror(e.code), text(e.file)));
      else
        raise(PyExc_ValueError, py::make_tuple(text(e.what())));
    } catch (const recording::OutputError &e) {
      if (e.code)
        raise(PyExc_OSError, py::make_tuple(e.code, text(e.what())));
      else
        raise(PyExc_OSError, py::make_tuple(text(e.what())));
    }
  });

  m.def(
      "_open_recording",
      [](const py::bytes &path, const py::object &datatype, const std::string &who, bool annotations) {
        std::optional<thresh_datatype> given;
        if (!datatype.is_none()) given = recording::parse_datatype(datatype.cast<std::string>(), who);
        recording::Recording rec = recording::open_recording(path, given, who, annotations);
        return describe(rec);
      },
      py::arg("path"), py::arg("datatype"), py::arg("who"), py::arg("annotations") = true,
      "_open_recording(path: bytes, datatype: str or None, who: str, annotations: bool = True) -> dict\n\n"
      "The recording layer's description of the recording at `path` (its annotations checked but not\n"
      "kept unless `annotations`); use thresh.recording.open_recording.");
  py::class_<recording::Annotations, AnnotationTable>(m, "_AnnotationTable",
                              "A recording's annotations as the recording layer keeps them; see thresh.recording.Annotations.")
      .def("__len__", [](const recording::Annotations &t) { return t.items.size(); })
      .def("starts", [](const recording::Annotations &t) { return column(t, [](const recording::Annotation &a) { return a.start; }); },
           "starts() -> numpy.ndarray\n\nEach annotation's core:sample_start, as uint64.")
      .def("counts", [](const recording::Annotations &t) { return column(t, [](const recording::Annotation &a) { return a.count; }); },
           "counts() -> numpy.ndarray\n\nEach annotation's core:sample_count when an unsigned 64-bit integer, else 0.")
      .def(
          "text",
          [](const recording::Annotations &t, std::size_t i) {
            if (i >= t.items.size()) throw py::index_error("annotation index out of range");
            const std::string_view s = t.text_of(t.items[i]);
            return py::bytes(s.data(), s.size());
          },
          py::arg("i"), "text(i) -> bytes\n\nThe JSON text of annotation `i`, as the metadata writes it.");
  m.def(
      "_parse_datatype",
      [](const std::string &name, const std::string &who) {
        return thresh_datatype_name(recording::parse_datatype(name, who));
      },
      py::arg("name"), py::arg("who"),
      "_parse_datatype(name, who) -> str\n\n`name` when it is a complex datatype read; else DatatypeError naming `who`.");
  m.def(
      "_raw_datatype", [](const py::bytes &path) { return thresh_datatype_name(recording::raw_datatype(std::string(path))); },
      py::arg("path"), "_raw_datatype(path: bytes) -> str\n\nThe datatype a raw file's name says, in any case.");
  m.def(
      "_datatype_bytes",
      [](const std::string &name) { return thresh_datatype_bytes(recording::parse_datatype(name, "datatype")); },
      py::arg("name"), "_datatype_bytes(name) -> int\n\nBytes one sample of the datatype `name` takes.");
  {
    py::dict extensions;
    for (const auto &e : recording::raw_extensions()) extensions[py::str(e.suffix)] = thresh_datatype_name(e.datatype);
    m.attr("_RAW_EXTENSIONS") = extensions;
  }
  m.def(
      "_parse_threshold", [](const std::string &text) { return recording::parse_threshold(text); },
      py::arg("text"),
      "_parse_threshold(text) -> float\n\nThe float nearest the decimal `text`, as thresh-detect's --threshold reads it.");
  m.def(
      "_too_deep", [](const py::bytes &text) { return recording::too_deep(std::string_view(text)); },
      py::arg("text"), "_too_deep(text: bytes) -> bool\n\nTrue when SigMF metadata `text` nests too deep to be read.");
  m.attr("_MAX_NESTING") = recording::kMaxNesting;
  m.def(
      "_temporary_pattern", [](const py::bytes &target) { return py::bytes(recording::temporary_pattern(target)); },
      py::arg("target"),
      "_temporary_pattern(target: bytes) -> bytes\n\nThe mkstemp pattern of the temporary file that replaces `target`.");
  m.def(
      "_write_file",
      [](const py::bytes &path, const py::buffer &contents, const std::string &name) {
        const py::buffer_info info = contents.request();
        const std::string_view bytes(static_cast<const char *>(info.ptr),
                                     static_cast<std::size_t>(info.size * info.itemsize));
        const std::string target = path;  // read while the GIL is held
        py::gil_scoped_release unlocked;
        recording::write_file(target, bytes, name);
      },
      py::arg("path"), py::arg("contents"), py::arg("name"),
      "_write_file(path: bytes, contents: buffer, name: str)\n\n"
      "Writes `contents` as the whole of the output `path`: a regular file or new name is replaced\n"
      "through a synced temporary file beside it, anything else written in place; OSError naming `name`.");
}

}  // namespace thresh_py
