// Whether a call may start a thread team.
#pragma once

namespace thresh_impl {

// False in a process made by fork() (at any depth) after the library loaded:
// the OpenMP runtime's threads do not survive fork(), and libgomp would wait
// for them forever, so there every call runs on the calling thread alone.
bool teams_allowed();

}  // namespace thresh_impl
