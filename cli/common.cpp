#include "common.hpp"

#include <cerrno>
#include <cstring>

namespace detect {

std::string errno_text() { return std::strerror(errno); }

}  // namespace detect
