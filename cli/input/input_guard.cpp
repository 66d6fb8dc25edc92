/*
 * Keeps the input's name in a static buffer so that the SIGBUS handler can print its message with
 * plain write() calls, without allocating, and leave through _exit(), which runs no destructors or
 * atexit handlers.
 */
#include "input/input_guard.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace detect {

namespace {

void (*g_discard_output)() = nullptr;
char g_name[4096] = "the input";
std::size_t g_name_length = std::strlen(g_name);

void say(const char *text, std::size_t length) {
  ssize_t ignored = ::write(STDERR_FILENO, text, length);
  (void)ignored;
}

extern "C" void input_vanished(int) {
  static const char head[] = "thresh-detect: ", tail[] = " shrank while being read\n";
  if (g_discard_output) g_discard_output();
  say(head, sizeof head - 1);
  say(g_name, g_name_length);
  say(tail, sizeof tail - 1);
  ::_exit(1);
}

}  // namespace

void install_input_guard(void (*discard_output)()) {
  g_discard_output = discard_output;
  std::signal(SIGBUS, input_vanished);
}

void name_guarded_input(const std::string &name) {
  // A name longer than the buffer is cut; the length is stored because no terminating NUL is
  // copied.
  g_name_length = std::min(name.size(), sizeof g_name);
  std::memcpy(g_name, name.data(), g_name_length);
}

}  // namespace detect
