#include "signals.hpp"

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

// Older glibc headers name the target thread of SIGEV_THREAD_ID only through the union.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace detect {

namespace {

constexpr int kPolicySignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU};
// Once stopped, the main thread is woken this often, so that no wait it is in or enters later
// (a FIFO's open, a write to a full pipe) outlasts the stop by more.
constexpr long kWakeNs = 50'000'000;

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");
// What runs before a signal ends the process: one slot for each output a run may have at once
// (the -o file, the extraction's snippets), filled in order and never emptied.
constexpr int kCleanups = 4;
std::atomic<void (*)()> g_cleanups[kCleanups];
static_assert(std::atomic<void (*)()>::is_always_lock_free, "the cleanup is read in a signal handler");
timer_t g_wake_timer;
std::atomic<bool> g_wake_ready{false};

// The signal that wakes the main thread, delivered to it alone by g_wake_timer.
int wake_signal() { return SIGRTMIN; }

extern "C" void cleanup_and_die(int sig) {
  run_fatal_cleanup();
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // pending until this handler returns, then fatal
}

// The first SIGINT or SIGTERM asks the run to stop and starts waking the main thread; a second
// one ends the process.
extern "C" void stop_then_die(int sig) {
  int none = 0;
  if (!g_stop_signal.compare_exchange_strong(none, sig)) return cleanup_and_die(sig);
  const int saved = errno;  // the interrupted code may be about to read it
  if (g_wake_ready.load()) {
    const itimerspec every{.it_interval = {0, kWakeNs}, .it_value = {0, 1}};
    ::timer_settime(g_wake_timer, 0, &every, nullptr);
  }
  errno = saved;
}

// Does nothing: arriving without SA_RESTART, it makes the main thread's blocking call return EINTR.
extern "C" void woken(int) {}

void set_handler(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  ::sigaction(sig, &sa, nullptr);
}

sigset_t policy_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kPolicySignals) sigaddset(&set, sig);
  return set;
}

// Milliseconds on the monotonic clock.
long long now_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

void install_signal_policy() {
  // A stop interrupts the call it lands in (no SA_RESTART), so that a wait on the main thread ends
  // at once; the wake timer covers a stop that lands on another thread, or just before the wait.
  for (int sig : kPolicySignals)
    set_handler(sig, sig == SIGINT || sig == SIGTERM ? stop_then_die : cleanup_and_die,
                sig == SIGINT || sig == SIGTERM ? 0 : SA_RESTART);
  // Past a file size limit, write() then fails with EFBIG and the run ends as any output error.
  std::signal(SIGXFSZ, SIG_IGN);
  set_handler(wake_signal(), woken, 0);
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = wake_signal();
  ev.sigev_notify_thread_id = ::gettid();
  if (::timer_create(CLOCK_MONOTONIC, &ev, &g_wake_timer) == 0) g_wake_ready.store(true);
  sigset_t set = policy_signals();
  sigaddset(&set, wake_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

const char *stop_name() {
  switch (stop_signal()) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

void on_fatal_signal(void (*cleanup)()) {
  for (auto &slot : g_cleanups) {
    void (*held)() = nullptr;
    if (slot.compare_exchange_strong(held, cleanup) || held == cleanup) return;
  }
  std::abort();  // more outputs than slots: a mistake in this program, not in its input
}

void run_fatal_cleanup() {
  for (auto &slot : g_cleanups)
    if (auto cleanup = slot.load()) cleanup();
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = policy_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

int open_stoppable(const char *path, int flags) {
  for (;;) {
    const int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
    if (!stop_signal()) continue;
    if ((flags & O_ACCMODE) != O_RDONLY) return -1;
    // Without O_NONBLOCK a FIFO waits for a writer; the stream it opens is read as already ended.
    const int now = ::open(path, flags | O_NONBLOCK);
    if (now >= 0) ::fcntl(now, F_SETFL, ::fcntl(now, F_GETFL) & ~O_NONBLOCK);
    return now;
  }
}

bool write_all(int fd, const char *p, std::size_t n) {
  long long since = -1;  // once stopped: when the output last took something
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      since = -1;
      continue;
    }
    if (w < 0 && errno != EINTR) return false;
    if (!stop_signal()) continue;
    if (since < 0) {
      since = now_ms();
    } else if (now_ms() - since >= kStopGraceMs) {
      errno = EINTR;
      return false;
    }
  }
  return true;
}

}  // namespace detect
