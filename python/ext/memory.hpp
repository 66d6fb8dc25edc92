// Memory for the extension's results and scratch. Results made in the C heap
// aligned to huge pages, or reserved at their worst case and shrunk with
// realloc, left holes the heap kept, and a long loop of calls grew the process
// far past what its live arrays hold. Now a result of 256 KiB or more, and every
// worst-case scratch, is a mapping of its own: a result's is sized to a class
// when its size is known first, or trimmed to it after a worst-case scan; a
// scratch copied from stays whole. A few freed mappings are kept for the next
// calls (at most kKeptBytes of written pages in all), whose pages are then
// already faulted in: a fresh page costs more than the scan of the samples it
// stands for. Smaller results are malloc'd or copied, as numpy makes its arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace thresh_py {

namespace py = pybind11;

constexpr std::size_t kPage = 4096;
// New mappings at least this large are aligned to and advised for transparent
// huge pages: a fresh 4 KiB page costs far more to fault in than a 4 KiB share of
// a huge page (numpy advises its own large arrays the same way).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// n rounded up to a multiple of `to`.
constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
// malloc'd memory: piece buffers reused across calls, and small results.
template <class T> using Buffer = std::unique_ptr<T[], FreeDeleter>;

// Room for n elements (at least one), or std::bad_alloc.
void *allocate_bytes(std::size_t bytes);
template <class T> Buffer<T> allocate(std::size_t n) {
  return Buffer<T>(static_cast<T *>(allocate_bytes(n * sizeof(T))));
}

// Anonymous memory of its own: address space only until written, so pages a
// scan never writes cost nothing; trimmed to what a result uses, and kept for
// reuse or unmapped when it goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  ~Mapping();
  // Maps at least `want` bytes, reusing a kept mapping where there is one (a new one is huge-page
  // aligned and advised from kHugePage on); false when refused. Only on an empty Mapping.
  bool map(std::size_t want);
  // Says that the first `used` bytes have been written (kept mappings are reused by what they hold).
  void written(std::size_t used) { resident_ = std::min(bytes_, std::max(resident_, round_up(used, kPage))); }
  // Gives the pages past the first `used` bytes back to the system.
  void trim(std::size_t used);
  char *data() const { return base_; }

 private:
  char *base_ = nullptr;
  std::size_t bytes_ = 0;     // mapped from base_
  std::size_t resident_ = 0;  // bytes from base_ written, as far as this knows
};

// Results in a worst-case scratch at least this large are adopted from it; smaller ones are
// copied into new numpy arrays and the scratch kept for the next call. At 1 MiB, thresh and
// thresh2 took 15-25% longer at 5-20% kept, calls that keep their results included (the
// copies' own pages are fresh too).
constexpr std::size_t kAdoptFrom = std::size_t{256} << 10;

// At most this many written bytes of freed mappings, in at most kKeptMappings, are kept for reuse.
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
constexpr std::size_t kKeptMappings = 8;

// Memory for a result of `bytes`, its final size known before the scan: malloc'd
// below kAdoptFrom, else a mapping of its own of the size rounded up to a class
// (256 KiB steps below 2 MiB, 2 MiB steps above), kept for reuse when the array
// goes. std::bad_alloc when refused.
class ResultMemory {
 public:
  explicit ResultMemory(std::size_t bytes);
  void *data() const { return mapping_ ? mapping_->data() : static_cast<void *>(small_.get()); }

  // A numpy array of `count` elements of E at the start, which then owns the memory. Needs the GIL.
  template <class E> py::array_t<E> adopt(std::size_t count) {
    if (mapping_) mapping_->written(count * sizeof(E));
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
  // Says that only the first `used` bytes were written, for when this goes unadopted.
  void written(std::size_t used) { mapping_->written(used); }

  // The first `count` elements as a new numpy array of E: copied when small (the
  // mapping then goes), else trimmed and adopted. Needs the GIL.
  template <class E> py::array_t<E> to_numpy(std::size_t count) {
    const std::size_t bytes = count * sizeof(E);
    if (bytes < kAdoptFrom) {
      py::array_t<E> out(static_cast<py::ssize_t>(count));
      if (bytes != 0) std::memcpy(static_cast<void *>(out.mutable_data()), data(), bytes);
      mapping_->written(bytes);
      return out;
    }
    mapping_->written(bytes);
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
