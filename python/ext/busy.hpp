// One call at a time on a detector: what refuses a second while another thread's scan runs
// without the GIL (the GIL guards the flag).
#pragma once

#include <stdexcept>
#include <string>

namespace thresh_py {

// Marks a call in progress on `flag` for as long as it lives.
struct Busy {
  bool &flag;
  explicit Busy(bool &f) : flag(f) { flag = true; }
  ~Busy() { flag = false; }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;
};

// Throws RuntimeError (std::runtime_error) naming Detector.`fn`() when `busy`: a tracker serves one call at a time.
inline void claim(bool busy, const char *fn) {
  if (busy) throw std::runtime_error(std::string("Detector.") + fn + "(): another thread is scanning with this detector");
}

}  // namespace thresh_py
