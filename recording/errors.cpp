/*
 * Gives errno's text; call it before another call changes errno.
 */
#include "recording/errors.hpp"

#include <cerrno>
#include <cstring>

namespace recording {

std::string errno_text() { return std::strerror(errno); }

}  // namespace recording
