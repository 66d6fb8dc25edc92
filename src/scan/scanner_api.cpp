// The scanner's C entry points: a scanner's life, and the scans and counts,
// whose arguments are checked here before scheduling.cpp runs them.
#include <cstdlib>
#include <new>

#include "scan/input.h"
#include "scan/scanner.h"
#include "scan/scheduling.h"
#include "scan/staging.h"
#include "thresh/thresh.h"

using thresh_impl::count_samples;
using thresh_impl::known_format;
using thresh_impl::scan_samples;

extern "C" {

// Returns null if either the scanner or its staging can't be allocated; a scanner that is returned
// has staging for at least one thread.
thresh_scanner *thresh_scanner_new(void) {
    void *memory = std::malloc(sizeof(thresh_scanner));
    if (!memory) return nullptr;
    // Constructed in place because the atomics need constructing, which malloc alone doesn't do.
    // The last 0 leaves the team to the runtime's default at each call.
    auto *scanner = new (memory) thresh_scanner{nullptr, 0, nullptr, false, 0};
    scanner->staging_count = thresh_impl::default_team();
    scanner->staging = thresh_impl::allocate_staging(scanner->staging_count, &scanner->memory);
    // A failed allocation leaves scanner->memory null, so the struct is the one block to give
    // back.
    if (!scanner->staging) {
        std::free(scanner);
        return nullptr;
    }
    return scanner;
}

// No call may still be using the scanner: busy isn't checked here.
void thresh_scanner_free(thresh_scanner *scanner) {
    if (!scanner) return;
    // Frees the block malloc returned; staging points to an aligned address inside it and can't be
    // passed to free().
    std::free(scanner->memory);
    scanner->~thresh_scanner();
    std::free(scanner);
}

uint64_t thresh_scan(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                     float threshold, float *out_values, uint64_t *out_indices) {
    // With no bound, the output arrays need room for every kept sample, up to n.
    return thresh_scan_bounded(scanner, samples, n, first, threshold, UINT64_MAX, out_values, out_indices);
}

// Writes at most capacity entries but returns the count of all kept samples: with 10 kept and a
// capacity of 4, the first 4 are written and 10 is returned. A null or busy scanner takes the path
// without staging.
uint64_t thresh_scan_bounded(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                             float threshold, uint64_t capacity, float *out_values, uint64_t *out_indices) {
    return scan_samples(scanner, samples, THRESH_CF32, n, first, threshold, capacity, out_values, out_indices);
}

uint64_t thresh_count(const float *samples, uint64_t n, float threshold) {
    return count_samples(nullptr, samples, THRESH_CF32, n, threshold);
}

uint64_t thresh_scan_format(thresh_scanner *scanner, const void *samples, uint64_t n, uint64_t first,
                            thresh_format format, float threshold, float *out_values, uint64_t *out_indices) {
    return thresh_scan_format_bounded(scanner, samples, n, first, format, threshold, UINT64_MAX, out_values,
                                      out_indices);
}

uint64_t thresh_scan_format_bounded(thresh_scanner *scanner, const void *samples, uint64_t n, uint64_t first,
                                    thresh_format format, float threshold, uint64_t capacity, float *out_values,
                                    uint64_t *out_indices) {
    // The error comes back in place of a count, so callers must compare the result with
    // THRESH_BAD_FORMAT before using it as one.
    if (!known_format(format)) return THRESH_BAD_FORMAT;
    return scan_samples(scanner, samples, format, n, first, threshold, capacity, out_values, out_indices);
}

uint64_t thresh_count_format(const void *samples, uint64_t n, thresh_format format, float threshold) {
    if (!known_format(format)) return THRESH_BAD_FORMAT;
    return count_samples(nullptr, samples, format, n, threshold);
}

int thresh_scanner_set_threads(thresh_scanner *scanner, int threads) {
    if (!scanner || threads < 0) return THRESH_EINVAL;
    if (threads > int(THRESH_THREADS_MAX)) threads = int(THRESH_THREADS_MAX);
    // Its staging may not change under a call that uses it.
    if (scanner->busy.exchange(true, std::memory_order_acquire)) return THRESH_EINVAL;
    // Zero is resolved here only to size the staging; zero itself is stored below, so later calls
    // keep following the runtime's default.
    const int team = threads > 0 ? threads : thresh_impl::default_team();
    // Staging never shrinks: a smaller team keeps what is there. When memory is short, the old
    // staging and team setting both stay.
    const int status = thresh_impl::grow_staging(*scanner, team) ? THRESH_OK : THRESH_ENOMEM;
    if (status == THRESH_OK) scanner->threads.store(threads, std::memory_order_relaxed);
    scanner->busy.store(false, std::memory_order_release);
    return status;
}

// Doesn't take busy, so it can be asked during a scan. Short calls may run on fewer threads than
// it reports.
int thresh_scanner_threads(const thresh_scanner *scanner, int *threads) {
    if (!scanner || !threads) return THRESH_EINVAL;
    const int set = scanner->threads.load(std::memory_order_relaxed);
    *threads = set > 0 ? set : thresh_impl::default_team();
    return THRESH_OK;
}

// Uses the scanner for its team size alone, not its staging, so it neither checks nor sets busy; a
// null scanner means the default team.
int thresh_scanner_count(thresh_scanner *scanner, const void *samples, uint64_t n, thresh_format format,
                         float threshold, uint64_t *count) {
    // Null samples pass only when n is 0, which counts 0. On an error *count is left unwritten.
    if (!count || (!samples && n > 0) || !known_format(format)) return THRESH_EINVAL;
    *count = count_samples(scanner, samples, format, n, threshold);
    return THRESH_OK;
}

}  // extern "C"
