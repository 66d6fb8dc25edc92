// The library's own threads, which the scanner's teams are made of. Between
// calls they sleep (after a short spin), so a host that waits between calls
// pays no CPU for them: OpenMP's threads spin for milliseconds after every
// call by default (GOMP_SPINCOUNT), a setting a library cannot change once the
// runtime has loaded.
#pragma once

namespace thresh_impl {

// What every thread of a team runs: thread t of a team of `team` threads.
using team_work = void (*)(void *context, int t, int team);

// Runs work(context, t, team) on a team of at most `wanted` threads (capped at
// THRESH_THREADS_MAX): the calling thread as t = 0 and the library's threads
// that are free as t = 1 .. team - 1; returns once every one has returned. The
// team is smaller when other calls hold the threads or no more can start, and
// is 1 in a process made by fork() (threads/team.h).
void run_team(int wanted, team_work work, void *context);

// run_team with a callable taking (t, team).
template <class Work>
void run_team(int wanted, Work &&work) {
    run_team(
        wanted, [](void *context, int t, int team) { (*static_cast<Work *>(context))(t, team); },
        static_cast<void *>(&work));
}

}  // namespace thresh_impl
