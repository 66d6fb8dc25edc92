// Checks of the samples a call is given: see inputs.hpp.

#include "bindings.hpp"
#include "inputs.hpp"

#include <complex>
#include <cstdint>
#include <string>

namespace thresh_py {

namespace {

constexpr std::size_t kBlock = THRESH_BLOCK_LEN;
constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Looked up once at import: a function-local static would be initialised on
// first call, and an import inside it may release the GIL to another thread
// that then waits on the static's guard while holding the GIL.
py::handle masked_array_type;

std::string describe_shape(const py::array &a) { return py::str(a.attr("shape")).cast<std::string>(); }

// TypeError unless `obj` is a plain (unmasked) numpy array; `who` opens the message, `want` says what is taken.
void check_plain_array(py::handle obj, const std::string &who, const std::string &want) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(who + "must be a numpy array of dtype " + want + ", got " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  // The mask would be ignored, which would keep samples the caller masked out.
  if (py::isinstance(obj, masked_array_type))
    throw py::type_error(who + "must be a plain numpy array, not a masked array; pass a.filled(0) or a.data");
}

// ValueError unless `a`, read in place by the library's float loads, is C-contiguous and aligned.
void check_in_place(const py::array &a, std::size_t count, const std::string &who) {
  if (!(a.flags() & py::array::c_style))
    throw py::value_error(who + "must be C-contiguous (use numpy.ascontiguousarray to copy)");
  // Contiguous, so the start's alignment is every sample's; an empty array is read nowhere.
  if (count != 0 && reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0)
    throw py::value_error(who + "must be aligned to 4 bytes (use numpy.require(a, requirements='A') to copy)");
}

// The datatype numpy's `dt` stores, read as components (a complex dtype as its
// two parts), as thresh_datatype_from_name spells it: "ci16_le", "cu8", ...;
// THRESH_DATATYPE_UNKNOWN for a dtype no datatype stores.
int datatype_of(const py::dtype &dt) {
  char kind = dt.kind();
  auto bytes = static_cast<std::size_t>(dt.itemsize());
  if (kind == 'c') kind = 'f', bytes /= 2;
  if ((kind != 'f' && kind != 'i' && kind != 'u') || bytes == 0 || bytes > 8) return THRESH_DATATYPE_UNKNOWN;
  std::string name = std::string("c") + kind + std::to_string(8 * bytes);
  if (bytes > 1) {
    const char order = dt.byteorder();
    name += order == '>' || (order != '<' && kHostBig) ? "_be" : "_le";
  }
  return thresh_datatype_from_name(name.c_str());
}

// The datatype of the same components in this host's byte order; `swap` says
// whether that is another one (its values are then byte-swapped on reading).
thresh_datatype host_order(thresh_datatype d, bool &swap) {
  std::string name = thresh_datatype_name(d);
  const std::size_t suffix = name.size() - 3;
  swap = name.size() > 3 && name.compare(suffix, 3, kHostBig ? "_le" : "_be") == 0;
  if (swap) name.replace(suffix, 3, kHostBig ? "_be" : "_le");
  return thresh_datatype(thresh_datatype_from_name(name.c_str()));
}

constexpr const char *kDtypes =
    "complex64 or complex128 (one-dimensional), or components (x, y) of uint8, int8, int16, uint16, int32, "
    "uint32, float32 or float64, interleaved or of shape (n, 2), in either byte order";

// The SigMF datatype numpy's `dtype` stores (a complex one as its parts), or None.
py::object datatype_name(const py::dtype &dt) {
  const int d = datatype_of(dt);
  if (d < 0) return py::none();
  return py::str(thresh_datatype_name(thresh_datatype(d)));
}

}  // namespace

Samples checked_samples(py::handle obj, const char *fn) {
  const std::string who = std::string(fn) + "(): samples ";
  check_plain_array(obj, who, "complex64 (or float32 of shape (n, 2))");
  const auto a = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dt = a.dtype();
  std::size_t n = 0;
  if (dt.equal(py::dtype::of<std::complex<float>>())) {
    if (a.ndim() != 1)
      throw py::value_error(who + "of dtype complex64 must be one-dimensional, got shape " + describe_shape(a));
    n = static_cast<std::size_t>(a.shape(0));
  } else if (dt.equal(py::dtype::of<float>())) {
    if (a.ndim() != 2 || a.shape(1) != 2)
      throw py::value_error(who + "of dtype float32 must have shape (n, 2) of (x, y) pairs, got shape " +
                            describe_shape(a));
    n = static_cast<std::size_t>(a.shape(0));
  } else {
    throw py::type_error(who + "must have dtype complex64 in native byte order (or float32 of shape (n, 2)), got " +
                         py::str(static_cast<py::handle>(dt)).cast<std::string>());
  }
  if (n != kBlock)
    throw py::value_error(who + "must hold exactly " + std::to_string(kBlock) + " samples, got " +
                          std::to_string(n));
  check_in_place(a, n, who);
  return {static_cast<const float *>(a.data()), n};
}

Stored checked_stored(py::handle obj, const char *fn) {
  const std::string who = std::string(fn) + "(): samples ";
  check_plain_array(obj, who, kDtypes);
  const auto a = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dt = a.dtype();
  const auto dtype_name = [&] { return py::str(static_cast<py::handle>(dt)).cast<std::string>(); };
  const int d = datatype_of(dt);
  if (d < 0) throw py::type_error(who + "must have dtype " + kDtypes + ", got " + dtype_name());
  bool swap = false;
  const thresh_datatype host = host_order(thresh_datatype(d), swap);
  Stored s{host, thresh_datatype_format(host), swap, static_cast<const char *>(a.data()), 0,
           thresh_datatype_bytes(host) / 2, 0, 0};
  const auto item = static_cast<py::ssize_t>(a.itemsize());
  if (dt.kind() == 'c') {
    if (a.ndim() != 1)
      throw py::value_error(who + "of dtype " + dtype_name() + " must be one-dimensional, got shape " +
                            describe_shape(a));
    s.count = static_cast<std::size_t>(a.shape(0));
    s.sample_stride = a.strides(0);
    s.component_stride = item / 2;
  } else if (a.ndim() == 2 && a.shape(1) == 2) {
    s.count = static_cast<std::size_t>(a.shape(0));
    s.sample_stride = a.strides(0);
    s.component_stride = a.strides(1);
  } else if (a.ndim() == 1) {
    if (a.shape(0) % 2 != 0)
      throw py::value_error(std::string(fn) + "(): one-dimensional samples of dtype " + dtype_name() +
                            " interleave x and y, so they need an even length, got " + std::to_string(a.shape(0)));
    s.count = static_cast<std::size_t>(a.shape(0) / 2);
    s.sample_stride = 2 * a.strides(0);
    s.component_stride = a.strides(0);
  } else {
    throw py::value_error(who + "of dtype " + dtype_name() +
                          " must be one-dimensional (x, y interleaved) or have shape (n, 2) of (x, y) pairs, "
                          "got shape " + describe_shape(a));
  }
  if (s.format == THRESH_CF32 && !s.swap) check_in_place(a, s.count, who);
  // Among equal strides, a C-contiguous array's are the packed ones; a single sample's stride is never used.
  if (s.count <= 1 && (a.flags() & py::array::c_style)) s.sample_stride = py::ssize_t(2 * s.component_bytes);
  return s;
}

void bind_inputs(py::module_ &m) {
  masked_array_type = py::object(py::module_::import("numpy.ma").attr("MaskedArray")).release();
  m.def("_datatype", &datatype_name, py::arg("dtype"),
        "_datatype(dtype) -> str or None\n\nThe SigMF datatype whose components numpy stores as `dtype`.");
  py::list names;
  for (int d = 0; d < THRESH_DATATYPE_COUNT; ++d) names.append(thresh_datatype_name(thresh_datatype(d)));
  m.attr("_DATATYPES") = py::tuple(names);
}

}  // namespace thresh_py
