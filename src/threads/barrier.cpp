// team_barrier: a short spin, then a sleep on the generation word (threads/futex.h).
#include "threads/barrier.h"

#include "threads/futex.h"

namespace thresh_impl {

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
