// Memory for the extension's results and scratch. A result the caller keeps
// lives in a mapping of its own, so that freeing it gives its pages back to the
// system at once: results made in the C heap (aligned to huge pages, or shrunk
// with realloc) left holes the heap keeps, and a long loop of calls grew the
// process far past what its live arrays hold.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace thresh_py {

namespace py = pybind11;

constexpr std::size_t kPage = 4096;
// Mappings at least this large are aligned to and advised for transparent huge
// pages: a fresh 4 KiB page costs far more to fault in than a 4 KiB share of a
// huge page (numpy advises its own large arrays the same way).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// n rounded up to a multiple of `to`.
constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
// Small malloc'd memory: scratch reused across calls, and results below kOwnMapping.
template <class T> using Buffer = std::unique_ptr<T[], FreeDeleter>;

// Room for n elements (at least one), or std::bad_alloc.
void *allocate_bytes(std::size_t bytes);
template <class T> Buffer<T> allocate(std::size_t n) {
  return Buffer<T>(static_cast<T *>(allocate_bytes(n * sizeof(T))));
}

// Anonymous memory of its own: address space only until written, so pages a
// scan never writes cost nothing; trimmed to what a result uses, and unmapped
// whole when it goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  ~Mapping();
  // Maps at least `want` bytes (huge-page aligned and advised from kHugePage on); false when refused.
  bool map(std::size_t want);
  // Gives the pages past the first `used` bytes back to the system.
  void trim(std::size_t used);
  char *data() const { return base_; }

 private:
  char *base_ = nullptr;
  std::size_t bytes_ = 0;  // mapped from base_
};

// Results at least this large take a mapping of their own; smaller ones are copied into (or
// allocated as) ordinary numpy arrays, where a mapping's system calls and fresh pages would
// cost more than the copy.
constexpr std::size_t kOwnMapping = std::size_t{256} << 10;

// Memory for a result of `bytes` (its final size, known before the scan): a mapping of its
// own from kOwnMapping on, malloc'd below. std::bad_alloc when refused.
class ResultMemory {
 public:
  explicit ResultMemory(std::size_t bytes);
  void *data() const { return mapping_ ? mapping_->data() : static_cast<void *>(small_.get()); }

  // A numpy array of `count` elements of E at the start, which then owns the memory. Needs the GIL.
  template <class E> py::array_t<E> adopt(std::size_t count) {
    const auto *at = static_cast<const E *>(data());
    py::capsule owner = release_owner();
    return py::array_t<E>(static_cast<py::ssize_t>(count), at, owner);
  }

 private:
  py::capsule release_owner();
  std::unique_ptr<Mapping> mapping_;
  Buffer<unsigned char> small_;
};

// Room for a worst-case result, reserved as a mapping and trimmed to the result at the end.
class WorstCase {
 public:
  // Reserves `bytes`; false when the system refuses.
  bool reserve(std::size_t bytes) { return mapping_->map(bytes); }
  void *data() const { return mapping_->data(); }

  // The first `count` elements as a new numpy array of E: copied when small (the
  // mapping then goes), else trimmed and adopted. Needs the GIL.
  template <class E> py::array_t<E> to_numpy(std::size_t count) {
    const std::size_t bytes = count * sizeof(E);
    if (bytes < kOwnMapping) {
      py::array_t<E> out(static_cast<py::ssize_t>(count));
      if (bytes != 0) std::memcpy(static_cast<void *>(out.mutable_data()), data(), bytes);
      return out;
    }
    mapping_->trim(bytes);
    const auto *at = static_cast<const E *>(data());
    py::capsule owner = release_owner();
    return py::array_t<E>(static_cast<py::ssize_t>(count), at, owner);
  }

 private:
  py::capsule release_owner();
  std::unique_ptr<Mapping> mapping_ = std::make_unique<Mapping>();
};

}  // namespace thresh_py
