// Exclusive prefix sums over 32-bit counts; all sums wrap modulo 2^32.
#include "thresh/thresh.h"

extern "C" {

uint32_t excl_prefix_sum(uint32_t *items, uint32_t n) {
    if (n == 0) return 0;  // no items: the sum is 0 and nothing is touched
    uint32_t sum = items[0];
    items[0] = 0;
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t w = items[i];
        items[i] = sum;
        sum += w;
    }
    return sum;
}

uint32_t rw_excl_prefix_sum(const uint32_t *items, uint32_t *sums, uint32_t n) {
    if (n == 0) return 0;  // no items: the sum is 0 and nothing is touched
    sums[0] = 0;
    for (uint32_t i = 1; i < n; ++i) sums[i] = sums[i - 1] + items[i - 1];
    return sums[n - 1] + items[n - 1];
}

}  // extern "C"
