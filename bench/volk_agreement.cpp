// Whether VOLK's magnitude squared keeps the samples thresh keeps: every VOLK
// kernel for it on adversarial blocks (samples a rounding or a fused multiply-add
// would decide differently, NaN, infinities, subnormals), and the benchmark's
// VOLK peer byte for byte. A fact for docs/performance.md, not a test of the
// library. Prints one line per kernel, naming the fused rule a differing one
// follows; exits 1 if the peer (the kernel VOLK dispatches to) disagrees.
#include <volk/volk.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "peers.h"
#include "reference.h"
#include "thresh/thresh.h"

int main() {
    const size_t n = THRESH_BLOCK_LEN;
    const volk_func_desc_t desc = volk_32fc_magnitude_squared_32f_get_func_desc();
    std::printf("VOLK machine %s\n", volk_get_machine());
    float *mag = static_cast<float *>(volk_malloc(n * sizeof(float), volk_get_alignment()));
    float *in = static_cast<float *>(volk_malloc(2 * n * sizeof(float), volk_get_alignment()));
    std::vector<float> want_v(2 * n), got_v(2 * n);
    std::vector<uint32_t> want_i(n), got_i(n);
    int disagreements = 0;
    for (const float threshold : {1.5f, 1.0f, 0x1p-70f, 3e18f}) {
        const auto s = ref::adversarial_block(n, threshold, 0.01, 77);
        std::memcpy(in, s.data(), 2 * n * sizeof(float));
        const float t2 = threshold * threshold;
        const uint32_t want = thresh(in, want_v.data(), want_i.data(), threshold);
        // How many samples a fused x*x + y*y would decide differently: the data's edge.
        uint32_t fused_differs = 0;
        for (size_t j = 0; j < n; ++j)
            fused_differs += ref::kept_fma_x(in[2 * j], in[2 * j + 1], t2) != ref::kept(in[2 * j], in[2 * j + 1], t2);
        std::printf("threshold %g: thresh keeps %u; a fused multiply-add would decide %u differently\n",
                    double(threshold), want, fused_differs);
        for (size_t k = 0; k < desc.n_impls; ++k) {
            volk_32fc_magnitude_squared_32f_manual(mag, reinterpret_cast<const lv_32fc_t *>(in), unsigned(n),
                                                   desc.impl_names[k]);
            uint32_t m = 0;
            bool same = true, fused_x = true, fused_y = true;
            for (uint32_t j = 0; j < n; ++j) {
                const bool kept = mag[j] > t2;
                fused_x = fused_x && kept == ref::kept_fma_x(in[2 * j], in[2 * j + 1], t2);
                fused_y = fused_y && kept == ref::kept_fma_y(in[2 * j], in[2 * j + 1], t2);
                if (kept) {
                    same = same && m < want && want_i[m] == j;
                    ++m;
                }
            }
            same = same && m == want;
            std::printf("  %-10s keeps %u: %s\n", desc.impl_names[k], m,
                        same      ? "the same samples"
                        : fused_x ? "DIFFERENT, as fma(x, x, y*y) decides"
                        : fused_y ? "DIFFERENT, as fma(y, y, x*x) decides"
                                  : "DIFFERENT");
        }
        const uint32_t got = peers::volk_two_pass(in, got_v.data(), got_i.data(), threshold);
        const bool same = got == want && std::memcmp(got_v.data(), want_v.data(), 2 * sizeof(float) * got) == 0 &&
                          std::memcmp(got_i.data(), want_i.data(), sizeof(uint32_t) * got) == 0;
        disagreements += !same;
        std::printf("  the peer (dispatched) keeps %u: %s\n", got, same ? "the same bytes" : "DIFFERENT");
    }
    volk_free(mag);
    volk_free(in);
    return disagreements ? 1 : 0;
}
