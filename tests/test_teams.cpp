// A scanner's own team size (thresh_scanner_set_threads): every call that takes
// a scanner gives the same bytes at every team size as on one thread, with
// canaries past its outputs; the argument checks; teams that find the
// library's threads held by other calls; and the threads a team starts.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "canary.h"
#include "fixtures.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

constexpr uint64_t kBlock = THRESH_BLOCK_LEN, kChunk = THRESH_CHUNK_LEN;
// Past several windows of a large team, and no multiple of any length the scanner cuts by.
constexpr uint64_t kLong = 3 * kBlock + 4321;
constexpr float kThreshold = 1.5f;
constexpr uint64_t kFirst = (uint64_t(1) << 32) - 1000;  // numbers cross 2^32
// One thread, two, odd ones, this machine's cores, and a team past them: the table each call runs at.
constexpr int kTeams[] = {2, 3, 7, 15, 64};

const std::vector<float> &stream() {
    static const std::vector<float> s = [] {
        auto v = ref::adversarial_block(kLong, kThreshold, 0.03, 777, kChunk);
        for (uint64_t k = kBlock; k < kBlock + 2 * kChunk; ++k) v[2 * k + 1] = -4.f;  // dense: full staging
        return v;
    }();
    return s;
}

// The same stream stored as ci16, a format the scanner reads directly.
const std::vector<int16_t> &stored_ci16() {
    static const std::vector<int16_t> s = [] {
        std::vector<int16_t> v(2 * kLong);
        for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(int64_t(stream()[i] * 8192.f) % 32768);
        return v;
    }();
    return s;
}

// The threads of this process, from /proc.
int process_threads() {
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int n = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// What every call that takes a scanner gave, outputs canaried past their room.
struct results {
    std::vector<float> values, values_ci16, values_bounded;
    std::vector<uint64_t> indices, indices_ci16, indices_bounded;
    uint64_t count = 0, bounded_count = 0, counted = 0;
    std::vector<thresh_run> runs;
    bool canaries_intact = true;
};

// The kept samples a scan wrote, checking the canaries past `count` (and past `room`).
template <class T>
std::vector<T> written(const canaried<T> &out, uint64_t count, uint64_t per, bool &intact) {
    intact = intact && out.untouched(per * count);
    return std::vector<T>(out.buf.begin(), out.buf.begin() + per * count);
}

results run_all(thresh_scanner *scanner) {
    const auto &s = stream();
    results r;
    {
        canaried<float> v(2 * kLong + 16);
        canaried<uint64_t> i(kLong + 8);
        r.count = thresh_scan(scanner, s.data(), kLong, kFirst, kThreshold, v.data(), i.data());
        r.values = written(v, r.count, 2, r.canaries_intact);
        r.indices = written(i, r.count, 1, r.canaries_intact);
    }
    {
        // Room for a third of what is kept: a cut inside some thread's share.
        const uint64_t room = r.count / 3;
        canaried<float> v(2 * room + 16);
        canaried<uint64_t> i(room + 8);
        r.bounded_count = thresh_scan_bounded(scanner, s.data(), kLong, kFirst, kThreshold, room, v.data(), i.data());
        r.values_bounded = written(v, room, 2, r.canaries_intact);
        r.indices_bounded = written(i, room, 1, r.canaries_intact);
    }
    {
        const float t = 0.5f;
        canaried<float> v(2 * kLong + 16);
        canaried<uint64_t> i(kLong + 8);
        const uint64_t n = thresh_scan_format(scanner, stored_ci16().data(), kLong, 0, THRESH_CI16, t, v.data(),
                                              i.data());
        r.values_ci16 = written(v, n, 2, r.canaries_intact);
        r.indices_ci16 = written(i, n, 1, r.canaries_intact);
        if (thresh_scanner_count(scanner, stored_ci16().data(), kLong, THRESH_CI16, t, &r.counted) != THRESH_OK)
            r.counted = UINT64_MAX;
    }
    {
        thresh_tracker *tracker = thresh_tracker_new(50, kFirst);
        std::vector<thresh_run> out(1 << 16);
        thresh_fed fed{};
        if (thresh_tracker_scan(tracker, scanner, s.data(), kLong, kThreshold, out.data(), out.size(), &fed) ==
            THRESH_TRACKER_DONE) {
            out.resize(fed.runs);
            r.runs = out;
        }
        thresh_tracker_free(tracker);
    }
    return r;
}

bool same_runs(const std::vector<thresh_run> &a, const std::vector<thresh_run> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

// What the scanner gives on one thread, checked once against the reference.
const results &on_one_thread() {
    static const results r = [] {
        const scanner_ptr scanner(thresh_scanner_new());
        thresh_scanner_set_threads(scanner.get(), 1);
        return run_all(scanner.get());
    }();
    return r;
}

// First: before any team has started one of the library's threads in this process.
TEST(Teams, OneThreadStartsNoThreadAndATeamOnlyWhatItAsksOnce) {
    const auto &s = stream();
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    std::vector<float> v(2 * kLong);
    std::vector<uint64_t> i(kLong);
    const int before = process_threads();
    ASSERT_GT(before, 0) << "no /proc/self/task";
    ASSERT_EQ(thresh_scanner_set_threads(scanner.get(), 1), THRESH_OK);
    thresh_scan(scanner.get(), s.data(), kLong, 0, kThreshold, v.data(), i.data());
    EXPECT_EQ(process_threads(), before) << "a scanner set to one thread started threads";
    // The first thread a process starts may bring a sanitizer's own: counted from the second.
    ASSERT_EQ(thresh_scanner_set_threads(scanner.get(), 2), THRESH_OK);
    thresh_scan(scanner.get(), s.data(), kLong, 0, kThreshold, v.data(), i.data());
    const int with_two = process_threads();
    ASSERT_EQ(thresh_scanner_set_threads(scanner.get(), 3), THRESH_OK);
    thresh_scan(scanner.get(), s.data(), kLong, 0, kThreshold, v.data(), i.data());
    EXPECT_LE(process_threads(), with_two + 1) << "a team of three started more than three threads";
    thresh_scan(scanner.get(), s.data(), kLong, 0, kThreshold, v.data(), i.data());
    EXPECT_LE(process_threads(), with_two + 1) << "a second call started threads instead of reusing them";
}

TEST(Teams, OneThreadMatchesReference) {
    const auto &s = stream();
    const results &one = on_one_thread();
    const float tsq = kThreshold * kThreshold;
    const ref::result want = ref::compact(s.data(), kLong, 0, tsq);
    ASSERT_EQ(one.count, want.indices.size());
    EXPECT_TRUE(same_bytes(one.values.data(), want.values));
    for (uint64_t m = 0; m < one.count; ++m) ASSERT_EQ(one.indices[m], kFirst + want.indices[m]) << "m=" << m;
    EXPECT_EQ(one.bounded_count, one.count);
    EXPECT_EQ(one.counted, one.indices_ci16.size());
    EXPECT_FALSE(one.runs.empty());
    EXPECT_TRUE(one.canaries_intact);
}

class EveryTeam : public ::testing::TestWithParam<int> {};

// Each call at each team size against one thread's bytes.
TEST_P(EveryTeam, GivesOneThreadsBytes) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    ASSERT_EQ(thresh_scanner_set_threads(scanner.get(), GetParam()), THRESH_OK);
    int threads = 0;
    ASSERT_EQ(thresh_scanner_threads(scanner.get(), &threads), THRESH_OK);
    EXPECT_EQ(threads, GetParam());
    const results got = run_all(scanner.get());
    const results &one = on_one_thread();
    EXPECT_TRUE(got.canaries_intact);
    EXPECT_EQ(got.values, one.values);
    EXPECT_EQ(got.indices, one.indices);
    EXPECT_EQ(got.bounded_count, one.bounded_count);
    EXPECT_EQ(got.values_bounded, one.values_bounded);
    EXPECT_EQ(got.indices_bounded, one.indices_bounded);
    EXPECT_EQ(got.values_ci16, one.values_ci16);
    EXPECT_EQ(got.indices_ci16, one.indices_ci16);
    EXPECT_EQ(got.counted, one.counted);
    EXPECT_TRUE(same_runs(got.runs, one.runs));
}

INSTANTIATE_TEST_SUITE_P(Sizes, EveryTeam, ::testing::ValuesIn(kTeams));

// A call wakes at most one thread for each THRESH_CHUNK_LEN samples: a short
// one runs on few of a large team's threads, a long one on all of them, each
// with the bytes of one thread.
TEST(Teams, ACallWakesAThreadForEachChunkItHolds) {
    constexpr int team = int(THRESH_THREADS_MAX);
    constexpr uint64_t n = team * kChunk + 4321;
    const std::vector<float> s = ref::adversarial_block(n, kThreshold, 0.01, 778, kChunk);
    const scanner_ptr one(thresh_scanner_new()), many(thresh_scanner_new());
    ASSERT_EQ(thresh_scanner_set_threads(one.get(), 1), THRESH_OK);
    ASSERT_EQ(thresh_scanner_set_threads(many.get(), team), THRESH_OK);
    std::vector<float> v1(2 * n), v2(2 * n);
    std::vector<uint64_t> i1(n), i2(n);
    const int before = process_threads();
    // Three chunks' worth: three threads at most, whatever the team.
    thresh_scan(many.get(), s.data(), 3 * kChunk, kFirst, kThreshold, v2.data(), i2.data());
    EXPECT_LE(process_threads(), std::max(before, 3) + 1) << "a short call woke the whole team";
    const uint64_t k1 = thresh_scan(one.get(), s.data(), n, kFirst, kThreshold, v1.data(), i1.data());
    const uint64_t k2 = thresh_scan(many.get(), s.data(), n, kFirst, kThreshold, v2.data(), i2.data());
    EXPECT_GE(process_threads(), team) << "a call long enough for the whole team did not run on it";
    ASSERT_EQ(k1, k2);
    EXPECT_TRUE(std::equal(v1.begin(), v1.begin() + 2 * k1, v2.begin()));
    EXPECT_TRUE(std::equal(i1.begin(), i1.begin() + k1, i2.begin()));
}

// Bad arguments change nothing; a team past the cap is capped; 0 is the default team again.
TEST(Teams, SetThreadsChecksItsArguments) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    int threads = -5;
    struct {
        thresh_scanner *scanner;
        int threads;
        int status;
        int then;  // what thresh_scanner_threads reads after it
    } const cases[] = {
        {scanner.get(), 4, THRESH_OK, 4},
        {nullptr, 4, THRESH_EINVAL, 4},
        {scanner.get(), -1, THRESH_EINVAL, 4},
        {scanner.get(), 1, THRESH_OK, 1},
        {scanner.get(), 1000, THRESH_OK, int(THRESH_THREADS_MAX)},
        {scanner.get(), 0, THRESH_OK, std::min(omp_get_max_threads(), int(THRESH_THREADS_MAX))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "threads=" << c.threads << (c.scanner ? "" : " NULL scanner"));
        EXPECT_EQ(thresh_scanner_set_threads(c.scanner, c.threads), c.status);
        ASSERT_EQ(thresh_scanner_threads(scanner.get(), &threads), THRESH_OK);
        EXPECT_EQ(threads, c.then);
    }
    EXPECT_EQ(thresh_scanner_threads(nullptr, &threads), THRESH_EINVAL);
    EXPECT_EQ(thresh_scanner_threads(scanner.get(), nullptr), THRESH_EINVAL);
    uint64_t count = 7;
    EXPECT_EQ(thresh_scanner_count(scanner.get(), stream().data(), 1, thresh_format(9), 1.f, &count), THRESH_EINVAL);
    EXPECT_EQ(thresh_scanner_count(scanner.get(), nullptr, 1, THRESH_CF32, 1.f, &count), THRESH_EINVAL);
    EXPECT_EQ(thresh_scanner_count(scanner.get(), stream().data(), 1, THRESH_CF32, 1.f, nullptr), THRESH_EINVAL);
    EXPECT_EQ(count, 7u) << "a refused count wrote its result";
    EXPECT_EQ(thresh_scanner_count(nullptr, nullptr, 0, THRESH_CF32, 1.f, &count), THRESH_OK);
    EXPECT_EQ(count, 0u);
}

// Four host threads each asking for the largest team: the library's threads
// run out, so some calls get fewer or none, and each result is still one thread's.
TEST(Teams, CallsThatFindTheThreadsHeldGiveTheSameBytes) {
    const results &one = on_one_thread();
    const auto &s = stream();
    constexpr int kHosts = 4, kRounds = 3;
    bool same[kHosts] = {};
    std::vector<std::thread> hosts;
    for (int h = 0; h < kHosts; ++h) {
        hosts.emplace_back([&, h] {
            const scanner_ptr scanner(thresh_scanner_new());
            thresh_scanner_set_threads(scanner.get(), int(THRESH_THREADS_MAX));
            canaried<float> v(2 * kLong + 16);
            canaried<uint64_t> i(kLong + 8);
            bool ok = true;
            for (int round = 0; round < kRounds; ++round) {
                const uint64_t n = thresh_scan(scanner.get(), s.data(), kLong, kFirst, kThreshold, v.data(), i.data());
                ok = ok && n == one.count && std::memcmp(v.data(), one.values.data(), 8 * n) == 0 &&
                     std::memcmp(i.data(), one.indices.data(), 8 * n) == 0 && v.untouched(2 * n) && i.untouched(n);
            }
            same[h] = ok;
        });
    }
    for (auto &t : hosts) t.join();
    for (int h = 0; h < kHosts; ++h) EXPECT_TRUE(same[h]) << "host thread " << h;
}

}  // namespace
