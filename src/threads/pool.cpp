// run_team: the caller takes free threads from a list under a lock, gives each
// its place in the team and wakes them (each woken thread wakes two more, so a
// large team starts in a few wake-up times rather than one after another), runs
// its own part and waits for the rest. A thread done with its part is back in
// the list before it says so, so the caller's next call finds it free.
#include "threads/pool.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "thresh/thresh.h"
#include "threads/futex.h"
#include "threads/team.h"

namespace thresh_impl {
namespace {

constexpr int max_workers = int(THRESH_THREADS_MAX) - 1;  // the caller is the team's first thread
// A thread spins this long after its part of a call before it sleeps: back to
// back calls (a host scanning as fast as it reads) find it awake, and a host
// that waits between calls pays this once a call, not milliseconds.
constexpr int64_t park_after_ns = 50000;
// The caller spins this long for the team's last threads before it sleeps.
constexpr int64_t join_spin_ns = 50000;

struct worker;

// One run_team call, on the caller's stack.
struct team_call {
    team_work work;
    void *context;
    int team;
    worker *members[max_workers];  // members[i] runs as t = i + 1
    // Twice the threads still running their part, plus one while the caller
    // sleeps: the last thread wakes the caller with one system call on this
    // word, which then uses only its address (the call may have ended: a wake
    // where nothing sleeps, or where a sleeper checks its own word again, is harmless).
    std::atomic<uint32_t> running;
};

struct worker {
    wake_word posted;           // moves on when a call gives this thread a part
    team_call *call = nullptr;  // the call and place it was given, written before `posted` moves
    int t = 0;
    worker *next_free = nullptr;
};

// The lock is pthread's: std::mutex's lock() may throw, and nothing in the library throws.
struct pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    worker *free = nullptr;  // threads waiting for a part
    int started = 0;
};

// Constant-initialized and trivially destroyed: its threads sleep on past the
// end of main(), and nothing of it is torn down under them.
constinit pool the_pool_object;
pool &the_pool() { return the_pool_object; }

// Wakes the two threads that thread t wakes: t's children in a binary tree over the team.
void wake_children(team_call &call, int t) {
    for (int child = 2 * t + 1; child <= 2 * t + 2 && child < call.team; ++child) call.members[child - 1]->posted.bump();
}

// Says that one thread of the call is done; wakes the caller if this is the last and it sleeps.
void leave(team_call &call) {
    std::atomic<uint32_t> &running = call.running;
    const uint32_t before = running.fetch_sub(2, std::memory_order_acq_rel);
    if (before == 3) wake_all(running);  // the last one, and the caller sleeps: the call may end at once
}

void *worker_main(void *arg) {
    auto *self = static_cast<worker *>(arg);
    pool &p = the_pool();
    for (uint32_t seen = 0;;) {
        seen = self->posted.wait_past(seen, park_after_ns);
        team_call &call = *self->call;
        const int t = self->t;
        wake_children(call, t);
        call.work(call.context, t, call.team);
        pthread_mutex_lock(&p.lock);
        self->next_free = p.free;
        p.free = self;
        pthread_mutex_unlock(&p.lock);
        leave(call);
    }
    return nullptr;
}

// A new thread, waiting for its first part; null when none can start. Called under the pool's lock.
worker *start_worker() {
    auto *w = new (std::nothrow) worker;
    if (!w) return nullptr;
    // Signals go to the host's own threads: these block them all from the start.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const bool started = pthread_create(&id, &attr, worker_main, w) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        delete w;
        return nullptr;
    }
    return w;
}

// Takes up to `wanted` free threads (starting more while the pool has room) into call.members; returns how many.
int take_workers(team_call &call, int wanted) {
    pool &p = the_pool();
    pthread_mutex_lock(&p.lock);
    int got = 0;
    while (got < wanted) {
        worker *w = p.free;
        if (w) {
            p.free = w->next_free;
        } else if (p.started < max_workers && (w = start_worker())) {
            ++p.started;
        } else {
            break;
        }
        call.members[got++] = w;
    }
    pthread_mutex_unlock(&p.lock);
    return got;
}

}  // namespace

void run_team(int wanted, team_work work, void *context) {
    if (wanted <= 1 || !teams_allowed()) return work(context, 0, 1);
    team_call call;
    call.work = work;
    call.context = context;
    const int taken = take_workers(call, (wanted < max_workers + 1 ? wanted : max_workers + 1) - 1);
    call.team = taken + 1;
    if (taken == 0) return work(context, 0, 1);
    for (int i = 0; i < taken; ++i) {
        call.members[i]->call = &call;
        call.members[i]->t = i + 1;
    }
    call.running.store(2 * uint32_t(taken), std::memory_order_relaxed);
    wake_children(call, 0);  // its bumps publish every member's part
    work(context, 0, call.team);
    std::atomic<uint32_t> &running = call.running;
    if (spin_for(join_spin_ns, [&] { return running.load(std::memory_order_acquire) < 2; })) return;
    // Marks the caller asleep (the low bit) unless the last thread is done meanwhile.
    uint32_t now = running.load(std::memory_order_acquire);
    while (now >= 2 && !running.compare_exchange_weak(now, now | 1, std::memory_order_acq_rel)) {
    }
    while ((now = running.load(std::memory_order_acquire)) >= 2) sleep_while(running, now);
}

}  // namespace thresh_impl
