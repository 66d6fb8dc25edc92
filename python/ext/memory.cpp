// Memory for results and scratch: see memory.hpp.

#include "memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace thresh_py {

void *allocate_bytes(std::size_t bytes) {
  void *p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

Mapping::~Mapping() {
  if (base_ != nullptr) munmap(base_, bytes_);
}

bool Mapping::map(std::size_t want) {
  const bool huge = want >= kHugePage;
  const std::size_t align = huge ? kHugePage : kPage;
  const std::size_t whole = round_up(std::max<std::size_t>(want, 1), align);
  const std::size_t extra = huge ? kHugePage : 0;  // slack to find a huge-page boundary in
  void *p = mmap(nullptr, whole + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  char *raw = static_cast<char *>(p);
  base_ = reinterpret_cast<char *>(round_up(reinterpret_cast<std::uintptr_t>(raw), align));
  if (base_ != raw) munmap(raw, std::size_t(base_ - raw));
  if (base_ + whole != raw + whole + extra) munmap(base_ + whole, std::size_t(raw + extra - base_));
  bytes_ = whole;
  if (huge) madvise(base_, bytes_, MADV_HUGEPAGE);  // advice only: small pages serve where it is refused
  return true;
}

void Mapping::trim(std::size_t used) {
  const std::size_t keep = std::max(round_up(used, kPage), kPage);
  if (keep < bytes_) munmap(base_ + keep, bytes_ - keep);
  bytes_ = std::min(bytes_, keep);
}

ResultMemory::ResultMemory(std::size_t bytes) {
  if (bytes < kOwnMapping) {
    small_ = allocate<unsigned char>(bytes);
    return;
  }
  mapping_ = std::make_unique<Mapping>();
  if (!mapping_->map(bytes)) throw std::bad_alloc();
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
