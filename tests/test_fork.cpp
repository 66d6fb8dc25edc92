// The library in a child of fork() after the parent ran a team (whose threads,
// OpenMP's or the library's own, the child does not have): every call must return, on the calling
// thread, with the parent's bytes; in a grandchild too. A child that hangs is
// ended by an alarm and the test fails.
#include <gtest/gtest.h>
#include <omp.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

constexpr uint32_t kBlock = THRESH_BLOCK_LEN, kChunks = THRESH_CHUNK_COUNT, kChunk = THRESH_CHUNK_LEN;
constexpr uint64_t kScanLen = uint64_t(kBlock) + 777;  // a block for the drivers, and more
constexpr float kThreshold = 1.5f;
constexpr unsigned kAlarmSeconds = 120;  // a child's whole run takes well under a second natively

const std::vector<float> &stream() {
    static const std::vector<float> s = ref::adversarial_block(kScanLen, kThreshold, 0.05, 29, kChunk);
    return s;
}

// Everything each call gave, as bytes.
struct outcome {
    std::vector<std::string> parts;
    bool operator==(const outcome &o) const { return parts == o.parts; }
};

template <class T>
std::string bytes(const T *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n * sizeof(T));
}

// The calls whose results are compared, in this order.
const char *const kCalls[] = {"thresh", "thresh2", "thresh_many", "thresh_scan with the parent's scanner",
                              "thresh_scan with a new scanner", "thresh_scan with NULL", "thresh_scan with a scanner set to 5 threads",
                              "thresh_count", "thresh_scanner_count with a scanner set to 5 threads"};

// Runs every call; `inherited` is a scanner made before the fork.
outcome run_all(thresh_scanner *inherited) {
    const float *s = stream().data();
    outcome o;
    std::vector<float> values(2 * kScanLen);
    std::vector<uint32_t> indices(kScanLen);
    uint32_t n = thresh(s, values.data(), indices.data(), kThreshold);
    o.parts.push_back(bytes(values.data(), 2 * n) + bytes(indices.data(), n));
    n = thresh2(s, values.data(), indices.data(), kThreshold);
    o.parts.push_back(bytes(values.data(), 2 * n) + bytes(indices.data(), n));

    std::vector<std::vector<float>> stage_values(kChunks, std::vector<float>(2 * kChunk));
    std::vector<std::vector<uint32_t>> stage_indices(kChunks, std::vector<uint32_t>(kChunk));
    float *value_ptrs[kChunks];
    uint32_t *index_ptrs[kChunks];
    uint32_t counts[kChunks];
    for (uint32_t c = 0; c < kChunks; ++c) {
        value_ptrs[c] = stage_values[c].data();
        index_ptrs[c] = stage_indices[c].data();
    }
    thresh_many(s, value_ptrs, index_ptrs, counts, kThreshold);
    std::string many;
    for (uint32_t c = 0; c < kChunks; ++c)
        many += bytes(&counts[c], 1) + bytes(value_ptrs[c], 2 * counts[c]) + bytes(index_ptrs[c], counts[c]);
    o.parts.push_back(many);

    std::vector<uint64_t> numbers(kScanLen);
    const scanner_ptr fresh(thresh_scanner_new());
    for (thresh_scanner *with : {inherited, fresh.get(), static_cast<thresh_scanner *>(nullptr)}) {
        const uint64_t kept = thresh_scan(with, s, kScanLen, 5, kThreshold, values.data(), numbers.data());
        o.parts.push_back(bytes(values.data(), 2 * kept) + bytes(numbers.data(), kept));
    }
    // A team size of its own: the library's threads do not survive fork() either.
    const scanner_ptr five(thresh_scanner_new());
    thresh_scanner_set_threads(five.get(), 5);
    const uint64_t kept = thresh_scan(five.get(), s, kScanLen, 5, kThreshold, values.data(), numbers.data());
    o.parts.push_back(bytes(values.data(), 2 * kept) + bytes(numbers.data(), kept));
    const uint64_t counted = thresh_count(s, kScanLen, kThreshold);
    o.parts.push_back(bytes(&counted, 1));
    uint64_t counted_on_five = 0;
    thresh_scanner_count(five.get(), s, kScanLen, THRESH_CF32, kThreshold, &counted_on_five);
    o.parts.push_back(bytes(&counted_on_five, 1));
    return o;
}

// Threads of this process (Linux), or 0 where that cannot be read.
int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// In a child: runs every call, writes a line to `report` for each one that
// differed from `want` and for any thread the calls started, then does the same in a child
// of its own while forks_left > 0. Returns the exit status, 0 when all was well.
int check_in_child(const outcome &want, thresh_scanner *inherited, int report, int forks_left, const char *who) {
    alarm(kAlarmSeconds);  // an alarm is not inherited: each process sets its own
    const int threads_before = thread_count();  // one, or more where an emulator has its own
    const outcome got = run_all(inherited);
    std::string lines;
    for (size_t i = 0; i < want.parts.size(); ++i)
        if (got.parts[i] != want.parts[i]) lines += std::string(who) + ": " + kCalls[i] + " differed\n";
    if (const int threads = thread_count(); threads > threads_before)
        lines += std::string(who) + ": " + std::to_string(threads - threads_before) + " threads started\n";
    if (forks_left > 0) {
        const pid_t pid = fork();
        if (pid == 0) _exit(check_in_child(want, inherited, report, forks_left - 1, "grandchild"));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            lines += "no grandchild\n";
        else if (WIFSIGNALED(status))
            lines += "grandchild ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
    }
    if (!lines.empty() && write(report, lines.data(), lines.size()) < 0) return 2;
    return lines.empty() ? 0 : 1;
}

class Fork : public ::testing::TestWithParam<int> {};

TEST_P(Fork, ChildAndGrandchildGiveTheParentsBytesOnOneThread) {
    omp_set_num_threads(GetParam());  // the parent's calls start a team of this size
    const scanner_ptr inherited(thresh_scanner_new());
    ASSERT_NE(inherited, nullptr);
    const outcome want = run_all(inherited.get());
    ASSERT_EQ(want.parts.size(), std::size(kCalls));
    const uint32_t kept = uint32_t(want.parts[0].size() / (3 * sizeof(float)));
    ASSERT_GT(kept, 1000u) << "fixture keeps too little to tell results apart";
    ASSERT_GT(thread_count(), 1) << "the parent never started a team";

    int report[2];
    ASSERT_EQ(pipe(report), 0) << std::strerror(errno);
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        close(report[0]);
        _exit(check_in_child(want, inherited.get(), report[1], 1, "child"));
    }
    close(report[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string lines;
    char buf[512];
    for (ssize_t got; (got = read(report[0], buf, sizeof buf)) > 0;) lines.append(buf, size_t(got));
    close(report[0]);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child was ended by signal " << WTERMSIG(status)
                                      << (WTERMSIG(status) == SIGALRM ? " (a call hung)" : "");
    EXPECT_EQ(lines, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent's team still works after the fork.
    EXPECT_TRUE(run_all(inherited.get()) == want);
}

INSTANTIATE_TEST_SUITE_P(Threads, Fork, ::testing::Values(2, 8));

}  // namespace
