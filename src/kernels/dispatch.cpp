// The one place that chooses a kernel row: one feature test, one table, one
// choice per process. THRESH_ISA forces a row so tests and benchmarks can run
// every row this machine supports.
#include "dispatch.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

#include "thresh/thresh.h"

namespace thresh_impl {
namespace {

uint64_t xgetbv0() {
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}

// The CPU may support an instruction set while the operating system does not
// save its registers across context switches: check both (CPUID and XCR0).
struct features {
    bool avx = false, avx2 = false, avx512 = false;
    features() {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        const bool osxsave = c & bit_OSXSAVE, popcnt = c & bit_POPCNT;
        if (!osxsave || !(c & bit_AVX) || !popcnt) return;
        const uint64_t xcr0 = xgetbv0();
        if ((xcr0 & 0x6) != 0x6) return;  // XMM and YMM state
        avx = true;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return;
        avx2 = (b & bit_AVX2) && (b & bit_BMI2);
        const bool zmm_state = (xcr0 & 0xe0) == 0xe0;  // opmask, upper ZMM0-15, ZMM16-31
        avx512 = avx2 && zmm_state && (b & bit_AVX512F) && (b & bit_AVX512VL) && (b & bit_AVX512BW) &&
                 (b & bit_AVX512DQ);
    }
};

// Everything below is settled while the library loads; namespace-scope statics
// of this file are initialised in order: the features, the rows, the choice.
const features kCpu;

struct row {
    const kernel_set *kernels;
    bool supported;
};

// Best first.
const row kRows[] = {
    {&avx512_kernels, kCpu.avx512},
    {&avx2_kernels, kCpu.avx2},
    {&avx_kernels, kCpu.avx},
    {&scalar_kernels, true},
};

struct supported_list {
    const kernel_set *rows[std::size(kRows)];
    size_t n = 0;
    supported_list() {
        for (const row &r : kRows)
            if (r.supported) rows[n++] = r.kernels;
    }
};
const supported_list kSupported;

const kernel_set &choose() {
    const char *forced = std::getenv("THRESH_ISA");
    if (forced && *forced) {
        for (const row &r : kRows)
            if (std::strcmp(forced, r.kernels->name) == 0 && r.supported) return *r.kernels;
        // Unknown or unsupported: fall through to the best row the machine has.
    }
    return *kSupported.rows[0];
}

// Chosen before any call can run: no guard, no atomic on the call path.
const kernel_set *active_row = &choose();

}  // namespace

const kernel_set &active_kernels() { return *active_row; }

void force_kernels(const kernel_set *row) { active_row = row ? row : &choose(); }

std::span<const kernel_set *const> supported_kernels() { return {kSupported.rows, kSupported.n}; }

}  // namespace thresh_impl

extern "C" const char *thresh_isa(void) { return thresh_impl::active_kernels().name; }
