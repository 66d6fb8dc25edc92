// sleep_while and wake_all (a futex on Linux; elsewhere a yield and nothing), and
// the wake_word built on them.
#include "threads/futex.h"

#include <time.h>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#else
#include <thread>
#endif

namespace thresh_impl {

void sleep_while(const std::atomic<uint32_t> &word, uint32_t expected) {
#ifdef __linux__
    // std::atomic::wait would do, but libstdc++ exports its waiter table from every library
    // that uses it, and this one exports its public functions only.
    static_assert(sizeof word == sizeof(uint32_t), "a futex is a 32-bit word");
    syscall(SYS_futex, reinterpret_cast<const uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    (void)word, (void)expected;
    std::this_thread::yield();
#endif
}

void wake_all(std::atomic<uint32_t> &word) {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

int64_t clock_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint32_t wake_word::wait_past(uint32_t seen, int64_t spin_ns) {
    uint32_t now = seen;
    if (spin_for(spin_ns, [&] { return (now = word_.load(std::memory_order_acquire)) != seen; })) return now;
    // Sequentially consistent with bump(): either it sees this sleeper, or this sees the new word.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while ((now = word_.load(std::memory_order_seq_cst)) == seen) sleep_while(word_, seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);  // late is harmless: one wake too many
    return now;
}

void wake_word::bump() {
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_all(word_);
}

}  // namespace thresh_impl
