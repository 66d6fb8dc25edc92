// SigMF datatypes by name, and the one wording of every message about them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <thresh/thresh.h>

#include "recording/errors.hpp"

namespace recording {

// thresh_datatype_from_name of `name`: a thresh_datatype, THRESH_DATATYPE_REAL or
// THRESH_DATATYPE_UNKNOWN, which a name holding a NUL always is. Names are lower case only.
int datatype_from_name(std::string_view name);

// `name` written as JSON: in quotes, `"` and `\` escaped, control bytes escaped, the rest as it
// is (bytes that are not UTF-8 as U+FFFD), so that a message about it stays one line.
std::string quoted(std::string_view name);

// The message for a name `field` holds ("core:datatype", "datatype") that is not a complex
// datatype this layer reads, or "" when it is one: `field "name" is real (only complex recordings
// are read)` or `field "name" is not read (datatypes read: cf64_le, ..., cu8)`.
std::string datatype_problem(std::string_view field, std::string_view name);

// The datatype SigMF calls `name`, which a caller gave; throws DatatypeError("who: " +
// datatype_problem("datatype", name)) for any other name. `who` names the caller: "--datatype",
// "from_recording()".
thresh_datatype parse_datatype(std::string_view name, std::string_view who);

// The DatatypeError for a datatype `given` by the caller `who` that is not the core:datatype
// `stored` of the metadata `meta`.
DatatypeError contradiction(std::string_view who, thresh_datatype given, thresh_datatype stored,
                            const std::string &meta);

// The error for `left` bytes at the end of the input `name` that make no whole sample of
// `datatype`: "name: the last byte is not a whole cu8 sample (2 bytes)".
InputError partial_sample(const std::string &name, std::uint64_t left, thresh_datatype datatype);

}  // namespace recording
