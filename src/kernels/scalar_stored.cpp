// Scalar kernels for the stored formats: the conversion rule and the test
// applied literally, one component at a time. The SIMD rows' twins, and their
// tail handlers.
#include <cstring>

#include "kernels.h"

namespace thresh_impl {
namespace scalar {
namespace {

// Plain loops over the components, which the compiler vectorizes; each
// component is loaded with memcpy, so the stored samples need no alignment.
template <class T>
void convert_components(const void *stored, uint32_t n, float *out) {
    const auto *bytes = static_cast<const unsigned char *>(stored);
    for (uint64_t i = 0; i < 2 * uint64_t(n); ++i) {
        T v;
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        out[i] = component(v);
    }
}

// count_marked of stored samples: each component converted by the rule and
// the sample tested by is_kept, as written.
template <class T>
uint32_t count_marked_components(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks) {
    const auto *bytes = static_cast<const unsigned char *>(stored);
    const auto at = [&](uint64_t i) {
        T v;
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        return component(v);
    };
    uint32_t kept = 0;
    for (uint64_t k = 0; k < n; k += 32) {
        uint32_t word = 0;
        for (uint32_t i = 0; i < 32 && i < n - k; ++i) {
            const uint32_t b = is_kept(at(2 * (k + i)), at(2 * (k + i) + 1), thresh_sq);
            word |= kBit.of[i] & -b;
            kept += b;
        }
        marks[k / 32] = word;
    }
    return kept;
}

}  // namespace

void convert_cu8(const void *stored, uint32_t n, float *out) { convert_components<uint8_t>(stored, n, out); }
void convert_ci8(const void *stored, uint32_t n, float *out) { convert_components<int8_t>(stored, n, out); }
void convert_ci16(const void *stored, uint32_t n, float *out) { convert_components<int16_t>(stored, n, out); }
uint32_t count_marked_cu8(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks) {
    return count_marked_components<uint8_t>(stored, n, thresh_sq, marks);
}
uint32_t count_marked_ci8(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks) {
    return count_marked_components<int8_t>(stored, n, thresh_sq, marks);
}
uint32_t count_marked_ci16(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks) {
    return count_marked_components<int16_t>(stored, n, thresh_sq, marks);
}

}  // namespace scalar

const stored_kernels scalar_cu8 = {.convert = scalar::convert_cu8, .count_marked = scalar::count_marked_cu8};
const stored_kernels scalar_ci8 = {.convert = scalar::convert_ci8, .count_marked = scalar::count_marked_ci8};
const stored_kernels scalar_ci16 = {.convert = scalar::convert_ci16, .count_marked = scalar::count_marked_ci16};

}  // namespace thresh_impl
