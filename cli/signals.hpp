// The process's signal policy: which signals stop a run and which end it, what is cleaned up
// first, and how a stop ends whatever the run is waiting on (a FIFO's other end, a slow reader).
#pragma once

#include <cstddef>

#include <signal.h>

namespace detect {

// Installs the policy and unblocks its signals (a signal held across the fresh start is taken
// now). A first SIGINT or SIGTERM only asks the run to stop (see stop_signal) and ends every wait
// of the main thread; a second one runs the cleanup and dies of it. SIGHUP, SIGQUIT, SIGPIPE and
// SIGXCPU run the cleanup, then the process dies of the signal. A file size limit (SIGXFSZ) makes
// writes fail with an error instead. Call it first thing in main, on the main thread.
void install_signal_policy();

// The SIGINT or SIGTERM that asked the run to stop reading and complete its output, or 0.
int stop_signal();

// "SIGINT" or "SIGTERM": the stop signal's name, for messages; nullptr before a stop.
const char *stop_name();

// Adds `cleanup` to what runs before a signal ends the process (each output registers its own,
// once however often it is given); it must be safe in a signal handler.
void on_fatal_signal(void (*cleanup)());

// Runs every cleanup given to on_fatal_signal, in the order given; safe in a signal handler.
void run_fatal_cleanup();

// Holds the policy's signals pending in this thread while it lives: around a step that a handler
// must not see half done, and across the fresh start (a blocked signal stays pending over exec).
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();  // restores the mask as it was
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t before_;
};

// open(2) of `path`, except that a wait for a FIFO's other end ends with a stop: opened for
// reading, the FIFO is then opened without a writer (a stream the stop has already ended); opened
// for writing, -1 with errno EINTR. Other interruptions are retried.
int open_stoppable(const char *path, int flags);

// Writes the `n` bytes at `p` to `fd`, retrying interrupted and partial writes. Before a stop it
// waits as long as the reader makes it; once stopped, it gives up when `fd` takes nothing for
// kStopGraceMs: then it returns false with errno EINTR. Other errors: false with their errno.
bool write_all(int fd, const char *p, std::size_t n);

// How long, after a stop, the output may take nothing before the run gives up on the rest.
inline constexpr int kStopGraceMs = 1000;

}  // namespace detect
