// Independent scalar reference and adversarial sample blocks for the tests.
//
// The reference rounds every step explicitly through double: a product of two
// floats is exact in double, and a sum of two floats rounded to double and then
// to float is the correctly rounded float sum (53 >= 2 * 24 + 2), so the result
// does not depend on how this file is compiled (contraction, excess precision).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace ref {

inline bool kept(float x, float y, float thresh_sq) {
    const float xx = static_cast<float>(static_cast<double>(x) * static_cast<double>(x));
    const float yy = static_cast<float>(static_cast<double>(y) * static_cast<double>(y));
    const float sum = static_cast<float>(static_cast<double>(xx) + static_cast<double>(yy));
    return sum > thresh_sq;
}

// What a build that contracted x*x + y*y, or summed in double, would decide.
inline bool kept_fma_x(float x, float y, float t) {
    const float yy = static_cast<float>(static_cast<double>(y) * y);
    return std::fmaf(x, x, yy) > t;
}
inline bool kept_fma_y(float x, float y, float t) {
    const float xx = static_cast<float>(static_cast<double>(x) * x);
    return std::fmaf(y, y, xx) > t;
}
inline bool kept_double(float x, float y, float t) {
    return static_cast<double>(x) * x + static_cast<double>(y) * y > static_cast<double>(t);
}

struct result {
    std::vector<float> values;      // x, y of each kept sample
    std::vector<uint32_t> indices;  // its number: first + position
};

// Reference compaction of n samples numbered first, first + 1, ... (mod 2^32).
inline result compact(const float *samples, uint32_t n, uint32_t first, float thresh_sq) {
    result r;
    for (uint32_t k = 0; k < n; ++k) {
        const float x = samples[2 * size_t(k)], y = samples[2 * size_t(k) + 1];
        if (kept(x, y, thresh_sq)) {
            r.values.push_back(x);
            r.values.push_back(y);
            r.indices.push_back(first + k);
        }
    }
    return r;
}

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float denorm_min = std::numeric_limits<float>::denorm_min();
constexpr float flt_max = std::numeric_limits<float>::max();

// Samples that are hard to get right: the corner values of IEEE 754 arithmetic.
inline std::vector<std::pair<float, float>> special_samples() {
    return {
        {nan, 0.f},       {0.f, nan},        {nan, nan},         {inf, nan},
        {-nan, inf},      {inf, 0.f},        {-inf, 1.f},        {0.f, -inf},
        {inf, -inf},      {0.f, 0.f},        {-0.f, -0.f},       {-0.f, 0.f},
        {-0.f, 3.f},      {3.f, -0.f},       {flt_max, flt_max}, {-flt_max, 0.f},
        {1.9e19f, 1.9e19f}, {1e-23f, 0.f},  {denorm_min, denorm_min},
        {1e-40f, 1e-40f}, {1.1e-19f, 0.f},  {-1.5f, 0.f},       {1.5f, 0.f},
        {0.f, -1.5f},     {-1.06066017f, 1.06066017f},
    };
}

// Samples (x, y) near |z| = sqrt(thresh_sq) for which a contracted or
// double-precision evaluation decides differently from the exact test, and
// exact ties where fl(fl(x*x) + fl(y*y)) == thresh_sq.
inline std::vector<std::pair<float, float>> near_threshold_samples(float thresh_sq, size_t flips,
                                                                   size_t ties, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    std::uniform_real_distribution<double> rel(-4e-7, 4e-7);
    const double r0 = std::sqrt(double(thresh_sq));
    std::vector<std::pair<float, float>> out;
    size_t nflip = 0, ntie = 0;
    for (int guard = 0; guard < 50'000'000 && (nflip < flips || ntie < ties); ++guard) {
        const double a = angle(rng), r = r0 * (1.0 + rel(rng));
        const float x = float(r * std::cos(a)), y = float(r * std::sin(a));
        const bool exact = kept(x, y, thresh_sq);
        const float xx = static_cast<float>(double(x) * x), yy = static_cast<float>(double(y) * y);
        const float sum = static_cast<float>(double(xx) + double(yy));
        if (sum == thresh_sq && ntie < ties) {
            out.emplace_back(x, y);
            ++ntie;
        } else if (nflip < flips && (exact != kept_fma_x(x, y, thresh_sq) ||
                                     exact != kept_fma_y(x, y, thresh_sq) ||
                                     exact != kept_double(x, y, thresh_sq))) {
            out.emplace_back(x, y);
            ++nflip;
        }
    }
    return out;
}

// A block of `n` samples: noise below |z| = 1, a `strong` fraction of samples
// well above the threshold, the near-threshold and special samples scattered at
// random, and special samples on the first and last sample of every `edge`.
inline std::vector<float> adversarial_block(size_t n, float threshold, double strong,
                                            uint64_t seed, size_t edge = 131072) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> noise(-0.7f, 0.7f);
    std::uniform_real_distribution<float> loud(2.f, 100.f);
    std::bernoulli_distribution is_strong(strong);
    std::vector<float> s(2 * n);
    for (size_t j = 0; j < n; ++j) {
        if (is_strong(rng)) {
            s[2 * j] = loud(rng) * threshold;
            s[2 * j + 1] = noise(rng);
        } else {
            s[2 * j] = noise(rng);
            s[2 * j + 1] = noise(rng);
        }
    }
    const float tsq = threshold * threshold;
    auto place = [&](size_t j, std::pair<float, float> v) {
        s[2 * j] = v.first;
        s[2 * j + 1] = v.second;
    };
    std::uniform_int_distribution<size_t> pos(0, n - 1);
    for (auto v : near_threshold_samples(tsq, n / 512 + 8, n / 512 + 8, seed + 1)) place(pos(rng), v);
    const auto specials = special_samples();
    for (size_t i = 0; i < n / 64; ++i) place(pos(rng), specials[i % specials.size()]);
    for (size_t e = 0, i = 0; e < n; e += edge, ++i) {
        place(e, specials[i % specials.size()]);
        place(std::min(e + edge, n) - 1, specials[(i + 7) % specials.size()]);
    }
    return s;
}

// Stored datatypes, decoded independently of the library: bytes assembled by
// shifts in the stated order, the conversion rule evaluated in double (exact
// for every integer type up to 32 bits) and rounded to float once.
struct stored_type {
    const char *name;  // the SigMF name
    char kind;         // 'i' signed integer, 'u' unsigned integer, 'f' IEEE float
    int bits;          // per component
    bool big;          // big-endian bytes
    int bytes() const { return bits == 64 ? 8 : bits == 32 ? 4 : bits == 16 ? 2 : 1; }
};

inline const std::vector<stored_type> &stored_types() {
    static const std::vector<stored_type> types = {
        {"cf64_le", 'f', 64, false}, {"cf64_be", 'f', 64, true},  {"cf32_le", 'f', 32, false},
        {"cf32_be", 'f', 32, true},  {"ci32_le", 'i', 32, false}, {"ci32_be", 'i', 32, true},
        {"ci16_le", 'i', 16, false}, {"ci16_be", 'i', 16, true},  {"ci8", 'i', 8, false},
        {"cu32_le", 'u', 32, false}, {"cu32_be", 'u', 32, true},  {"cu16_le", 'u', 16, false},
        {"cu16_be", 'u', 16, true},  {"cu8", 'u', 8, false},
    };
    return types;
}

// Writes the low t.bits bits of `raw` (an integer's two's complement, or a
// float's bits) at `at` in t's byte order.
inline void encode(const stored_type &t, uint64_t raw, unsigned char *at) {
    for (int b = 0; b < t.bytes(); ++b) at[t.big ? t.bytes() - 1 - b : b] = static_cast<unsigned char>(raw >> (8 * b));
}

// The float the rule makes of the component stored at `at`.
inline float decode(const stored_type &t, const unsigned char *at) {
    uint64_t raw = 0;
    for (int b = 0; b < t.bytes(); ++b) raw |= uint64_t(at[t.big ? t.bytes() - 1 - b : b]) << (8 * b);
    if (t.kind == 'f' && t.bits == 32) {
        float f;
        const auto u = static_cast<uint32_t>(raw);
        std::memcpy(&f, &u, sizeof f);
        return f;  // bit for bit
    }
    if (t.kind == 'f') {
        double d;
        std::memcpy(&d, &raw, sizeof d);
        return static_cast<float>(d);
    }
    const double full = std::ldexp(1.0, t.bits), half = full / 2;
    double v = static_cast<double>(raw);
    if (t.kind == 'i' && v >= half) v -= full;             // two's complement
    const double offset = t.kind == 'u' ? half - 0.5 : 0.0;
    return static_cast<float>((v - offset) / half);        // exact in double; one rounding to float
}

// n samples stored as t at `at`, decoded to interleaved floats.
inline std::vector<float> decode_all(const stored_type &t, const unsigned char *at, size_t n) {
    std::vector<float> out(2 * n);
    for (size_t i = 0; i < 2 * n; ++i) out[i] = decode(t, at + i * t.bytes());
    return out;
}

}  // namespace ref
