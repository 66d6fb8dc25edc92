// The one place that chooses a kernel row: one feature test, one table, one
// choice per process. THRESH_ISA forces a row so tests and benchmarks can run
// every row this machine supports. Which rows exist is settled by the build
// (cmake/ThreshRows.cmake, written into kernels/rows.h): x86-64 builds the AVX
// rows, aarch64 the NEON row, and every target the scalar row.
#include "dispatch.h"

#if THRESH_X86_ROWS
#include <cpuid.h>
#endif

#include <cstdlib>
#include <cstring>

#include "thresh/thresh.h"

namespace thresh_impl {
namespace {

#if THRESH_X86_ROWS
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
#endif

// Whether this machine runs a row, one function per row the list may hold:
// runs_<row>().
bool runs_scalar() { return true; }
[[maybe_unused]] bool runs_neon() { return true; }  // Advanced SIMD is part of every AArch64 CPU
#if THRESH_X86_ROWS
bool runs_avx() { return kCpu.avx; }
bool runs_avx2() { return kCpu.avx2; }
bool runs_avx512() { return kCpu.avx512; }
#endif

struct row_entry {
    const kernel_row *row;
    bool supported;
};

// Every row of this build, best first.
const row_entry kRows[] = {
#define THRESH_ROW(r) {&r##_row, runs_##r()},
#include "kernels/rows.h"
#undef THRESH_ROW
};

struct row_list {
    const kernel_row *rows[std::size(kRows)];
    size_t n = 0;
    explicit row_list(bool only_supported) {
        for (const row_entry &e : kRows)
            if (e.supported || !only_supported) rows[n++] = e.row;
    }
};
const row_list kBuilt(false);
const row_list kSupported(true);

const kernel_row &choose() {
    const char *forced = std::getenv("THRESH_ISA");
    if (forced && *forced) {
        for (const row_entry &e : kRows)
            if (std::strcmp(forced, e.row->name) == 0 && e.supported) return *e.row;
        // Unknown or unsupported: fall through to the best row the machine has.
    }
    return *kSupported.rows[0];
}

// Chosen before any call can run: no guard, no atomic on the call path.
const kernel_row *active = &choose();

}  // namespace

const kernel_row &active_row() { return *active; }

void force_row(const kernel_row *row) { active = row ? row : &choose(); }

std::span<const kernel_row *const> supported_rows() { return {kSupported.rows, kSupported.n}; }

std::span<const kernel_row *const> built_rows() { return {kBuilt.rows, kBuilt.n}; }

}  // namespace thresh_impl

extern "C" const char *thresh_isa(void) { return thresh_impl::active_row().name; }
