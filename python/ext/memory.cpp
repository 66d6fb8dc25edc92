// Memory for results and scratch: see memory.hpp.

#include "memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

namespace thresh_py {

namespace {

// Freed mappings kept for the next calls, with what of each was written: a reuse
// of written pages faults nothing in, and one of address space already mapped
// needs no system call. Results are freed under the GIL on any thread and
// scratch without it: a lock of its own.
class Kept {
 public:
  struct Entry {
    char *base = nullptr;
    std::size_t bytes = 0;     // mapped
    std::size_t resident = 0;  // written, from base on (the scans write their outputs from the start)
  };

  // A kept mapping for `want` bytes: among those that hold them the smallest (with the most pages
  // written among equals), else the one with the most written (to be grown); an empty Entry when
  // none is kept.
  Entry take(std::size_t want) {
    const auto better = [want](const Entry &a, const Entry &b) {
      const bool a_fits = a.bytes >= want, b_fits = b.bytes >= want;
      if (a_fits != b_fits) return a_fits;
      if (a_fits && a.bytes != b.bytes) return a.bytes < b.bytes;  // the least to spare
      return a.resident > b.resident;
    };
    const std::lock_guard<std::mutex> hold(lock_);
    if (count_ == 0) return {};
    std::size_t pick = 0;
    for (std::size_t k = 1; k < count_; ++k)
      if (better(entries_[k], entries_[pick])) pick = k;
    const Entry e = entries_[pick];
    entries_[pick] = entries_[--count_];
    resident_ -= e.resident;
    return e;
  }

  // Keeps `e` for reuse when there is room, else unmaps it.
  void give(Entry e) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (count_ < kKeptMappings && kKeptBytes - resident_ >= e.resident) {
        entries_[count_++] = e;
        resident_ += e.resident;
        return;
      }
    }
    munmap(e.base, e.bytes);
  }

  // The lock across fork(): a child must not inherit it held by a thread it does not have.
  void before_fork() { lock_.lock(); }
  void after_fork() { lock_.unlock(); }

 private:
  std::mutex lock_;
  Entry entries_[kKeptMappings];
  std::size_t count_ = 0;
  std::size_t resident_ = 0;  // written bytes in entries_
};

// Never destroyed: results may outlive the module's static destructors.
Kept &kept() {
  static Kept *k = [] {
    auto *made = new Kept;
    pthread_atfork([] { kept().before_fork(); }, [] { kept().after_fork(); }, [] { kept().after_fork(); });
    return made;
  }();
  return *k;
}

// A new mapping of at least `want` bytes, or nullptr when refused; `bytes` says how many.
char *map_new(std::size_t want, std::size_t &bytes) {
  const bool huge = want >= kHugePage;
  const std::size_t align = huge ? kHugePage : kPage;
  const std::size_t whole = round_up(want, align);
  const std::size_t extra = huge ? kHugePage : 0;  // slack to find a huge-page boundary in
  void *p = mmap(nullptr, whole + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char *raw = static_cast<char *>(p);
  char *base = reinterpret_cast<char *>(round_up(reinterpret_cast<std::uintptr_t>(raw), align));
  if (base != raw) munmap(raw, std::size_t(base - raw));
  if (base + whole != raw + whole + extra) munmap(base + whole, std::size_t(raw + extra - base));
  if (huge) madvise(base, whole, MADV_HUGEPAGE);  // advice only: small pages serve where it is refused
  bytes = whole;
  return base;
}

}  // namespace

void *allocate_bytes(std::size_t bytes) {
  void *p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

Mapping::~Mapping() {
  if (base_ != nullptr) kept().give({base_, bytes_, resident_});
}

bool Mapping::map(std::size_t want) {
  want = round_up(std::max<std::size_t>(want, 1), kPage);
  Kept::Entry e = kept().take(want);
  if (e.base != nullptr && e.bytes < want) {
    // Grown where it lies or moved, its written pages along: only the new part faults in.
    void *p = mremap(e.base, e.bytes, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      munmap(e.base, e.bytes);
      e = {};
    } else {
      e.base = static_cast<char *>(p);
      e.bytes = want;
      if (want >= kHugePage) madvise(e.base, e.bytes, MADV_HUGEPAGE);  // as a new mapping would be
    }
  }
  if (e.base == nullptr) e.base = map_new(want, e.bytes);
  if (e.base == nullptr) return false;
  base_ = e.base;
  bytes_ = e.bytes;
  resident_ = e.resident;
  return true;
}

void Mapping::trim(std::size_t used) {
  const std::size_t keep = std::max(round_up(used, kPage), kPage);
  if (keep < bytes_) munmap(base_ + keep, bytes_ - keep);
  bytes_ = std::min(bytes_, keep);
  resident_ = std::min(resident_, bytes_);
}

ResultMemory::ResultMemory(std::size_t bytes) {
  if (bytes < kAdoptFrom) {
    small_ = allocate<unsigned char>(bytes);
    return;
  }
  // Sizes rounded up to a class, so a freed result serves the next one of about its size whole.
  const std::size_t size_class = round_up(bytes, bytes < kHugePage ? kAdoptFrom : kHugePage);
  mapping_ = std::make_unique<Mapping>();
  if (!mapping_->map(size_class)) throw std::bad_alloc();
  mapping_->trim(size_class);  // a larger kept one would hold pages past the class
}

py::capsule ResultMemory::release_owner() {
  if (mapping_) {
    py::capsule owner(mapping_.get(), [](void *p) { delete static_cast<Mapping *>(p); });
    (void)mapping_.release();
    return owner;
  }
  py::capsule owner(small_.get(), [](void *p) { std::free(p); });
  (void)small_.release();
  return owner;
}

py::capsule WorstCase::release_owner() {
  py::capsule owner(mapping_.get(), [](void *p) { delete static_cast<Mapping *>(p); });
  (void)mapping_.release();
  return owner;
}

}  // namespace thresh_py
