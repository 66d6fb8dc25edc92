// The mark teams_allowed() reads: set by a handler the C library runs in every
// child of fork(), and inherited by that child's own children.
#include "team.h"

#include <pthread.h>

#include <atomic>

namespace thresh_impl {
namespace {

std::atomic<bool> forked{false};

void mark_forked() { forked.store(true, std::memory_order_relaxed); }

// Registered while the library loads, before any call can start a team.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, mark_forked);

}  // namespace

bool teams_allowed() { return !forked.load(std::memory_order_relaxed); }

}  // namespace thresh_impl
