/*
 * Wraps strerror and the library's datatype lookup for std::string, refusing names that c_str()
 * would cut short.
 */
#include "common.hpp"

#include <cerrno>
#include <cstring>

namespace detect {

std::string errno_text() { return std::strerror(errno); }

int datatype_from_name(const std::string &name) {
  return name.find('\0') == std::string::npos ? thresh_datatype_from_name(name.c_str()) : THRESH_DATATYPE_UNKNOWN;
}

}  // namespace detect
