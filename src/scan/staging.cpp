// The staging's memory: one heap block, aligned for transparent huge pages
// when large and advised for them.
#include "scan/staging.h"

#include <sys/mman.h>

#include <cstdlib>

namespace thresh_impl {
namespace {

// Staging at least this large is aligned and advised for transparent huge pages.
constexpr size_t huge_page = size_t(2) << 20;

}  // namespace

// Untouched until a scan keeps something: a scan that keeps little faults in
// only the pages it writes.
staging_area *allocate_staging(int count, void **memory) {
    const size_t bytes = size_t(count) * sizeof(staging_area);
    *memory = std::malloc(bytes + huge_page);
    if (!*memory) return nullptr;
    const auto at = (reinterpret_cast<uintptr_t>(*memory) + huge_page - 1) & ~uintptr_t(huge_page - 1);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void *>(at), bytes & ~(huge_page - 1), MADV_HUGEPAGE);  // advice only
#endif
    return reinterpret_cast<staging_area *>(at);
}

}  // namespace thresh_impl
