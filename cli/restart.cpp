#include "restart.hpp"

#include <cstdlib>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.hpp"

namespace detect {

namespace {

// True when /proc/self/exe is the file this program was started from. A loader started
// explicitly, or valgrind, is what the kernel ran, so /proc/self/exe names it instead; the name
// the program was started by (AT_EXECFN, which the loader and valgrind set to the program) then
// names another file.
bool exe_is_this_program() {
  const auto *started_as = reinterpret_cast<const char *>(::getauxval(AT_EXECFN));
  struct stat exe, program;
  return started_as != nullptr && ::stat("/proc/self/exe", &exe) == 0 && ::stat(started_as, &program) == 0 &&
         exe.st_dev == program.st_dev && exe.st_ino == program.st_ino;
}

}  // namespace

// OpenMP threads that wait for work by spinning, the runtime's default, burn the cores that the
// reader thread and the other scanning threads need on a machine that runs anything else too. The
// runtime reads its policy once, while it loads, so a default of our own takes a fresh start of
// this program; a policy in the environment still wins, and should the start fail the run simply
// goes on as it is.
void restart_with_passive_waiting(char **argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || !exe_is_this_program()) return;
  // A signal that comes from here on waits, pending across the exec, for the fresh start's
  // handlers; a stop that came before is taken by this start, which then goes on as it is.
  SignalsHeld held;
  if (stop_signal()) return;
  if (::setenv("OMP_WAIT_POLICY", "passive", 1) == 0) ::execv("/proc/self/exe", argv);
  ::unsetenv("OMP_WAIT_POLICY");
}

}  // namespace detect
