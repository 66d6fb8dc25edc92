// team_barrier: a futex on Linux to sleep on and wake from; elsewhere a yield.
#include "threads/barrier.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#else
#include <thread>
#endif

namespace thresh_impl {
namespace {

// Sleeps while *word holds `expected` (a futex on Linux; elsewhere a yield).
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

// Wakes every thread sleeping on *word.
void wake_all(std::atomic<uint32_t> &word) {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

}  // namespace

void team_barrier::wait(int team) {
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
        arrived_.store(0, std::memory_order_relaxed);
        // Sequentially consistent, with the sleepers' count and the sleepers'
        // reads of generation_: either this sees a sleeper, or the sleeper
        // sees the new generation and does not sleep.
        generation_.store(generation + 1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_all(generation_);
        return;
    }
    // A short spin first (some tens of microseconds): on an idle machine the
    // others arrive within it, and waking from a futex costs about as much.
    for (int spin = 0; spin < spin_limit; ++spin) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (generation_.load(std::memory_order_seq_cst) == generation) sleep_while(generation_, generation);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);  // late is harmless: one wake too many
}

}  // namespace thresh_impl
