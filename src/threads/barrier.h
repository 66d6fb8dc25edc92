// The barrier a thread team meets at between two steps of a call: it waits
// without spinning for long. At a barrier the whole team waits for its slowest
// thread, and a thread that the system has preempted for another process (or
// for the host's own reader thread) is gone for a whole time slice; a waiter
// that spins, as OpenMP's own barrier does by default, burns the very core the
// preempted thread needs.
#pragma once

#include <atomic>
#include <cstdint>

namespace thresh_impl {

// The last thread to arrive wakes the others, which sleep in the meantime
// after a short spin. The wake is a system call, a microsecond or two in a
// virtual machine, paid by the slowest thread at every barrier: it is made
// only when a thread has gone to sleep.
class team_barrier {
   public:
    // Returns once all `team` threads have called it; orders every write made
    // before it by any of them before every read after it.
    void wait(int team);

   private:
    static constexpr int spin_limit = 1000;
    std::atomic<int> arrived_{0};
    std::atomic<int> sleepers_{0};  // threads that may be asleep on generation_
    std::atomic<uint32_t> generation_{0};
};

}  // namespace thresh_impl
