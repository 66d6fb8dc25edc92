// Starting the program afresh with a default the OpenMP runtime only reads while it loads.
#pragma once

namespace detect {

// Unless OMP_WAIT_POLICY is set, sets it to "passive" and starts this program again with `argv`,
// provided /proc/self/exe is this program (not a loader or valgrind that started it); returns
// only when no fresh start was made (none is made once a stop signal has come). Signals that
// come during the fresh start are held pending for it.
void restart_with_passive_waiting(char **argv);

}  // namespace detect
