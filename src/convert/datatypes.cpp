// Stored samples of every SigMF complex datatype to cf32 by the conversion
// rule (component in kernels/kernels.h), and the datatypes' names. Datatypes
// the scanner reads directly go through the active row's converters; the rest
// are plain loops, which the front ends run piecewise into a buffer of their own.
#include <bit>
#include <cstring>
#include <type_traits>

#include "kernels/copy_bytes.h"
#include "kernels/dispatch.h"
#include "thresh/thresh.h"

namespace {

constexpr auto little = std::endian::little, big = std::endian::big;

// The unsigned integer as wide as T, which carries T's bytes while they are swapped.
template <class T>
using bits_of = std::conditional_t<sizeof(T) == 1, uint8_t,
                                   std::conditional_t<sizeof(T) == 2, uint16_t,
                                                      std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

// One component of type T stored in byte order Order at `at` (any alignment).
template <class T, std::endian Order>
T load(const unsigned char *at) {
    bits_of<T> b;
    std::memcpy(&b, at, sizeof b);
    if constexpr (sizeof(T) > 1 && Order != std::endian::native) {
        if constexpr (sizeof(T) == 2) b = __builtin_bswap16(b);
        if constexpr (sizeof(T) == 4) b = __builtin_bswap32(b);
        if constexpr (sizeof(T) == 8) b = __builtin_bswap64(b);
    }
    T v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// n samples of T in byte order Order to cf32, one component at a time.
template <class T, std::endian Order>
void convert_plain(const void *stored, uint64_t n, float *out) {
    const auto *bytes = static_cast<const unsigned char *>(stored);
    for (uint64_t i = 0; i < 2 * n; ++i) out[i] = thresh_impl::component(load<T, Order>(bytes + i * sizeof(T)));
}

struct datatype_entry {
    const char *name;
    uint32_t bytes;                                         // per sample, both components
    void (*convert)(const void *stored, uint64_t n, float *out);
    int format;                                             // the scanner's direct format on this host, or -1
};

// A datatype of components of type T in byte order Order, which the scanner
// reads directly as `format` where that order is the host's.
template <class T, std::endian Order>
constexpr datatype_entry entry(const char *name, int format = -1) {
    return {name, uint32_t(2 * sizeof(T)), convert_plain<T, Order>,
            sizeof(T) == 1 || Order == std::endian::native ? format : -1};
}

// In enum order: kDatatypes[d] describes thresh_datatype d.
constexpr datatype_entry kDatatypes[] = {
    entry<double, little>("cf64_le"),
    entry<double, big>("cf64_be"),
    entry<float, little>("cf32_le", THRESH_CF32),
    entry<float, big>("cf32_be", THRESH_CF32),
    entry<int32_t, little>("ci32_le"),
    entry<int32_t, big>("ci32_be"),
    entry<int16_t, little>("ci16_le", THRESH_CI16),
    entry<int16_t, big>("ci16_be", THRESH_CI16),
    entry<int8_t, little>("ci8", THRESH_CI8),
    entry<uint32_t, little>("cu32_le"),
    entry<uint32_t, big>("cu32_be"),
    entry<uint16_t, little>("cu16_le"),
    entry<uint16_t, big>("cu16_be"),
    entry<uint8_t, little>("cu8", THRESH_CU8),
};
static_assert(std::size(kDatatypes) == THRESH_DATATYPE_COUNT, "one entry per datatype");

// Every name, comma-separated, built once at compile time.
struct name_list {
    char text[256];
    constexpr name_list() : text{} {
        size_t at = 0;
        for (const datatype_entry &d : kDatatypes) {
            if (at) text[at++] = ',', text[at++] = ' ';
            for (const char *c = d.name; *c; ++c) text[at++] = *c;
        }
    }
};
constexpr name_list kNames;

constexpr bool same(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

const datatype_entry *find(thresh_datatype datatype) {
    const int d = datatype;
    return d >= 0 && d < THRESH_DATATYPE_COUNT ? &kDatatypes[d] : nullptr;
}

// Runs a row converter, whose counts are 32-bit, over any n.
void convert_rows(void (*convert)(const void *, uint32_t, float *), const void *stored, uint32_t sample_bytes,
                  uint64_t n, float *out) {
    constexpr uint64_t part = uint64_t(1) << 30;
    const auto *bytes = static_cast<const unsigned char *>(stored);
    for (uint64_t at = 0; at < n; at += part)
        convert(bytes + at * sample_bytes, uint32_t(n - at < part ? n - at : part), out + 2 * at);
}

}  // namespace

extern "C" {

int thresh_datatype_from_name(const char *name) {
    if (!name) return THRESH_DATATYPE_UNKNOWN;
    for (int d = 0; d < THRESH_DATATYPE_COUNT; ++d)
        if (same(name, kDatatypes[d].name)) return d;
    // SigMF names a real datatype as its complex one with 'r' for 'c'.
    if (name[0] == 'r')
        for (const datatype_entry &d : kDatatypes)
            if (same(name + 1, d.name + 1)) return THRESH_DATATYPE_REAL;
    return THRESH_DATATYPE_UNKNOWN;
}

const char *thresh_datatype_name(thresh_datatype datatype) {
    const datatype_entry *d = find(datatype);
    return d ? d->name : nullptr;
}

const char *thresh_datatype_names(void) { return kNames.text; }

uint32_t thresh_datatype_bytes(thresh_datatype datatype) {
    const datatype_entry *d = find(datatype);
    return d ? d->bytes : 0;
}

int thresh_datatype_format(thresh_datatype datatype) {
    const datatype_entry *d = find(datatype);
    return d ? d->format : -1;
}

int thresh_convert(thresh_datatype datatype, const void *stored, uint64_t n, float *out) {
    const datatype_entry *d = find(datatype);
    if (!d) return THRESH_DATATYPE_UNKNOWN;
    if (n == 0) return 0;
    const thresh_impl::kernel_row &row = thresh_impl::active_row();
    switch (d->format) {
        case THRESH_CF32: thresh_impl::copy_bytes(out, stored, n * d->bytes); break;
        case THRESH_CU8: convert_rows(row.cu8->convert, stored, d->bytes, n, out); break;
        case THRESH_CI8: convert_rows(row.ci8->convert, stored, d->bytes, n, out); break;
        case THRESH_CI16: convert_rows(row.ci16->convert, stored, d->bytes, n, out); break;
        default: d->convert(stored, n, out);
    }
    return 0;
}

}  // extern "C"
