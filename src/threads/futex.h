// Waiting for another thread: a short spin, then sleeping on a 32-bit word
// until it is woken. What the team's barrier and the parked threads wait with.
#pragma once

#include <atomic>
#include <cstdint>

namespace thresh_impl {

// Sleeps while `word` holds `expected` (a futex on Linux; elsewhere a yield);
// may return early, so callers check the word again.
void sleep_while(const std::atomic<uint32_t> &word, uint32_t expected);

// Wakes every thread sleeping on `word`.
void wake_all(std::atomic<uint32_t> &word);

// A word one thread moves on and others wait for: a waiter spins for a while,
// then sleeps; the mover wakes it only when it sleeps.
class wake_word {
   public:
    // Returns the word once it differs from `seen`, having spun for about
    // `spin_ns` nanoseconds before sleeping; acquires what the mover wrote before bump().
    uint32_t wait_past(uint32_t seen, int64_t spin_ns);

    // Adds one to the word and wakes its sleepers; orders this thread's earlier writes before their reads.
    void bump();

   private:
    std::atomic<uint32_t> word_{0};
    std::atomic<int> sleepers_{0};  // threads that may be asleep on word_
};

// One pause of a spin: lets the core's other hardware thread run.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Nanoseconds of a monotonic clock.
int64_t clock_ns();

// Spins with the CPU's pause hint until `done()` holds or about `spin_ns`
// nanoseconds have passed; returns whether it holds.
template <class Done>
bool spin_for(int64_t spin_ns, Done done) {
    // The clock is read every 64 pauses: a few microseconds at most between reads.
    for (const int64_t until = clock_ns() + spin_ns;;) {
        for (int k = 0; k < 64; ++k) {
            if (done()) return true;
            spin_pause();
        }
        if (clock_ns() >= until) return done();
    }
}

}  // namespace thresh_impl
