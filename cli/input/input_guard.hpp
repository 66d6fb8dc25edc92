// The guard against a mapped input that shrinks while it is read.
#pragma once

#include <string>

namespace detect {

// On SIGBUS (a mapped input truncated while being read, so a lost page faults) calls
// `discard_output`, which must be safe in a signal handler, reports it and exits with status 1.
void install_input_guard(void (*discard_output)());

// The name the guard's message gives the mapped input ("input PATH").
void name_guarded_input(const std::string &name);

}  // namespace detect
