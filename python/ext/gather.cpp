// Stored samples read a piece at a time: see gather.hpp.

#include "gather.hpp"

#include "bindings.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>

namespace thresh_py {

namespace {

// v with its bytes in the other order; shifts and masks, which vectorise without SSSE3.
template <class T> T swapped(T v) {
  if constexpr (sizeof(T) == 2) return T(v << 8 | v >> 8);
  if constexpr (sizeof(T) == 4) {
    v = (v & 0x00ff00ffu) << 8 | (v >> 8 & 0x00ff00ffu);
    return v << 16 | v >> 16;
  }
  if constexpr (sizeof(T) == 8) {
    v = (v & 0x00ff00ff00ff00ffull) << 8 | (v >> 8 & 0x00ff00ff00ff00ffull);
    v = (v & 0x0000ffff0000ffffull) << 16 | (v >> 16 & 0x0000ffff0000ffffull);
    return v << 32 | v >> 32;
  }
  return v;
}

// Copies samples [at, at + n) of `in` to `to`, packed as its datatype stores them
// (byte-swapped where `in` holds them in the other order).
template <class T> void gather_as(const Stored &in, std::size_t at, std::size_t n, unsigned char *to) {
  const char *p = in.data + static_cast<py::ssize_t>(at) * in.sample_stride;
  T x, y;
  if (in.contiguous()) {  // only swapped: one pass over the components
    for (std::size_t i = 0; i < 2 * n; ++i) {
      std::memcpy(&x, p + i * sizeof(T), sizeof(T));
      x = swapped(x);
      std::memcpy(to + i * sizeof(T), &x, sizeof(T));
    }
    return;
  }
  for (std::size_t k = 0; k < n; ++k, p += in.sample_stride) {
    std::memcpy(&x, p, sizeof(T));
    std::memcpy(&y, p + in.component_stride, sizeof(T));
    if (in.swap) x = swapped(x), y = swapped(y);
    std::memcpy(to + 2 * k * sizeof(T), &x, sizeof(T));
    std::memcpy(to + (2 * k + 1) * sizeof(T), &y, sizeof(T));
  }
}

void gather(const Stored &in, std::size_t at, std::size_t n, unsigned char *to) {
  switch (in.component_bytes) {
    case 1: return gather_as<uint8_t>(in, at, n, to);
    case 2: return gather_as<uint16_t>(in, at, n, to);
    case 4: return gather_as<uint32_t>(in, at, n, to);
    default: return gather_as<uint64_t>(in, at, n, to);
  }
}

// The samples of any array detect() takes, converted to a new complex64 array.
py::array_t<std::complex<float>> convert(py::handle samples) {
  const Stored in = checked_stored(samples, "_convert");
  py::array_t<std::complex<float>> out(static_cast<py::ssize_t>(in.count));
  auto *to = reinterpret_cast<float *>(out.mutable_data());
  {
    py::gil_scoped_release nogil;
    Pieces &p = thread_pieces();
    for (std::size_t at = 0; at < in.count; at += kPiece) {
      const std::size_t n = std::min(kPiece, in.count - at);
      thresh_convert(in.datatype, packed_piece(in, at, n, p), n, to + 2 * at);
    }
  }
  return out;
}

}  // namespace

const void *packed_piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p) {
  if (in.packed()) return in.data + static_cast<py::ssize_t>(at) * in.sample_stride;
  // Room for the widest components, so that the buffers serve any datatype they are given.
  if (!p.gathered) p.gathered = allocate<unsigned char>(kPiece * 2 * sizeof(uint64_t));
  gather(in, at, n, p.gathered.get());
  return p.gathered.get();
}

const float *converted_piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p) {
  const void *stored = packed_piece(in, at, n, p);
  if (!p.converted) p.converted = allocate<float>(2 * kPiece);
  thresh_convert(in.datatype, stored, n, p.converted.get());
  return p.converted.get();
}

std::pair<const void *, thresh_format> piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p) {
  if (in.format >= 0) return {packed_piece(in, at, n, p), thresh_format(in.format)};
  return {converted_piece(in, at, n, p), THRESH_CF32};
}

Pieces &thread_pieces() {
  thread_local Pieces held;
  return held;
}

void bind_gather(py::module_ &m) {
  m.def("_convert", &convert, py::arg("samples"),
        "_convert(samples) -> complex64 array\n\nThe samples of any array detect() takes, converted.");
}

}  // namespace thresh_py
