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

thresh_scanner *thresh_scanner_new(void) {
    void *memory = std::malloc(sizeof(thresh_scanner));
    if (!memory) return nullptr;
    auto *scanner = new (memory) thresh_scanner{nullptr, 0, nullptr, false};
    scanner->staging_count = thresh_impl::default_team();
    scanner->staging = thresh_impl::allocate_staging(scanner->staging_count, &scanner->memory);
    if (!scanner->staging) {
        std::free(scanner);
        return nullptr;
    }
    return scanner;
}

void thresh_scanner_free(thresh_scanner *scanner) {
    if (!scanner) return;
    std::free(scanner->memory);
    scanner->~thresh_scanner();
    std::free(scanner);
}

uint64_t thresh_scan(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                     float threshold, float *out_values, uint64_t *out_indices) {
    return thresh_scan_bounded(scanner, samples, n, first, threshold, UINT64_MAX, out_values, out_indices);
}

uint64_t thresh_scan_bounded(thresh_scanner *scanner, const float *samples, uint64_t n, uint64_t first,
                             float threshold, uint64_t capacity, float *out_values, uint64_t *out_indices) {
    return scan_samples(scanner, samples, THRESH_CF32, n, first, threshold, capacity, out_values, out_indices);
}

uint64_t thresh_count(const float *samples, uint64_t n, float threshold) {
    return count_samples(samples, THRESH_CF32, n, threshold);
}

uint64_t thresh_scan_format(thresh_scanner *scanner, const void *samples, uint64_t n, uint64_t first,
                            thresh_format format, float threshold, float *out_values, uint64_t *out_indices) {
    return thresh_scan_format_bounded(scanner, samples, n, first, format, threshold, UINT64_MAX, out_values,
                                      out_indices);
}

uint64_t thresh_scan_format_bounded(thresh_scanner *scanner, const void *samples, uint64_t n, uint64_t first,
                                    thresh_format format, float threshold, uint64_t capacity, float *out_values,
                                    uint64_t *out_indices) {
    if (!known_format(format)) return THRESH_BAD_FORMAT;
    return scan_samples(scanner, samples, format, n, first, threshold, capacity, out_values, out_indices);
}

uint64_t thresh_count_format(const void *samples, uint64_t n, thresh_format format, float threshold) {
    if (!known_format(format)) return THRESH_BAD_FORMAT;
    return count_samples(samples, format, n, threshold);
}

}  // extern "C"
