#include "restart.hpp"

#include <cstdlib>
#include <unistd.h>

namespace detect {

// OpenMP threads that wait for work by spinning, the runtime's default, burn the cores that the
// reader thread and the other scanning threads need on a machine that runs anything else too. The
// runtime reads its policy once, while it loads, so a default of our own takes a fresh start of
// this program; a policy in the environment still wins, and should the start fail the run simply
// goes on as it is.
void restart_with_passive_waiting(char **argv) {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && ::setenv("OMP_WAIT_POLICY", "passive", 1) == 0)
    ::execv("/proc/self/exe", argv);
}

}  // namespace detect
