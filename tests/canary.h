// Output buffers with a canary pattern: every test checks that no position past
// the expected output was written.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

template <class T>
struct canaried {
    static constexpr uint32_t pattern = 0x7fc0dead;  // a NaN payload no kernel produces
    std::vector<T> buf;
    static_assert(sizeof(T) % sizeof(pattern) == 0, "the pattern fills whole elements");
    // T holding the pattern in each of its 32-bit words.
    static T canary() {
        T v;
        for (size_t at = 0; at < sizeof v; at += sizeof pattern)
            std::memcpy(reinterpret_cast<char *>(&v) + at, &pattern, sizeof pattern);
        return v;
    }
    explicit canaried(size_t n) : buf(n, canary()) {}
    T *data() { return buf.data(); }
    T &operator[](size_t i) { return buf[i]; }
    // First position at or after `from` that no longer holds the canary, or size().
    size_t first_written(size_t from, size_t to = SIZE_MAX) const {
        to = std::min(to, buf.size());
        const T want = canary();
        for (size_t i = from; i < to; ++i)
            if (std::memcmp(&buf[i], &want, sizeof want) != 0) return i;
        return buf.size();
    }
    bool untouched(size_t from, size_t to = SIZE_MAX) const {
        return first_written(from, to) == buf.size();
    }
};

// The eight staging buffers of one thresh_many call, each with canaries past its
// room, and the count array with one canary slot.
struct staging_buffers {
    static constexpr size_t chunks = 8, chunk_len = 131072;
    std::vector<canaried<float>> values;
    std::vector<canaried<uint32_t>> indices;
    float *value_ptrs[chunks];
    uint32_t *index_ptrs[chunks];
    canaried<uint32_t> counts{chunks + 1};
    staging_buffers() {
        for (size_t c = 0; c < chunks; ++c) {
            values.emplace_back(2 * chunk_len + 8);
            indices.emplace_back(chunk_len + 4);
        }
        for (size_t c = 0; c < chunks; ++c) {
            value_ptrs[c] = values[c].data();
            index_ptrs[c] = indices[c].data();
        }
    }
};

// Byte-for-byte equality of a prefix of an output buffer with an expected vector.
template <class T>
bool same_bytes(const T *got, const std::vector<T> &want) {
    return want.empty() || std::memcmp(got, want.data(), want.size() * sizeof(T)) == 0;
}
