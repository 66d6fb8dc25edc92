#include "input/input_guard.hpp"

#include <csignal>
#include <unistd.h>

namespace detect {

namespace {

void (*g_discard_output)() = nullptr;

extern "C" void input_vanished(int) {
  static const char msg[] = "thresh-detect: the input file shrank while being read\n";
  if (g_discard_output) g_discard_output();
  ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  ::_exit(1);
}

}  // namespace

void install_input_guard(void (*discard_output)()) {
  g_discard_output = discard_output;
  std::signal(SIGBUS, input_vanished);
}

}  // namespace detect
