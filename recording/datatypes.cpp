/*
 * Looks datatype names up through the thresh library and words the errors about them. The lookup
 * gives a negative code for a name that is not a readable datatype; datatype_problem turns that
 * code into a message, and parse_datatype throws it with the caller's name in front.
 */
#include "recording/datatypes.hpp"

#include "recording/recording.hpp"

namespace recording {

int datatype_from_name(std::string_view name) {
  char z[32] = {};  // every name is shorter; a longer one is unknown
  // At most 31 characters fit before the terminating NUL. A NUL inside the name would end it early
  // for the C function, so that "cu8" followed by a NUL and more would pass as cu8.
  if (name.size() >= sizeof z || name.find('\0') != std::string_view::npos) return THRESH_DATATYPE_UNKNOWN;
  name.copy(z, name.size());
  return thresh_datatype_from_name(z);
}

std::string quoted(std::string_view name) {
  // The replace handler matters: by default dump throws on bytes that are not UTF-8.
  return Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string datatype_problem(std::string_view field, std::string_view name) {
  const int d = datatype_from_name(name);
  if (d >= 0) return {};
  const std::string subject = std::string(field) + " " + quoted(name);
  if (d == THRESH_DATATYPE_REAL) return subject + " is real (only complex recordings are read)";
  return subject + " is not read (datatypes read: " + thresh_datatype_names() + ")";
}

thresh_datatype parse_datatype(std::string_view name, std::string_view who) {
  if (const std::string problem = datatype_problem("datatype", name); !problem.empty())
    throw DatatypeError(std::string(who) + ": " + problem);
  // An empty problem means the code was not negative, so the cast gets a real datatype.
  return static_cast<thresh_datatype>(datatype_from_name(name));
}

DatatypeError contradiction(std::string_view who, thresh_datatype given, thresh_datatype stored,
                            const std::string &meta) {
  return DatatypeError(std::string(who) + ": datatype " + quoted(thresh_datatype_name(given)) +
                       " contradicts the core:datatype " + quoted(thresh_datatype_name(stored)) + " of " + meta);
}

InputError partial_sample(const std::string &name, std::uint64_t left, thresh_datatype datatype) {
  const std::string tail = left == 1 ? "the last byte is" : "the last " + std::to_string(left) + " bytes are";
  return InputError(name + ": " + tail + " not a whole " + thresh_datatype_name(datatype) + " sample (" +
                    std::to_string(thresh_datatype_bytes(datatype)) + " bytes)");
}

}  // namespace recording
