// SigMF metadata: reading a recording's description and checking it is one this layer reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "recording/recording.hpp"

namespace recording {

// Arrays and objects open at once in a metadata text, the document's own included.
inline constexpr std::int64_t kMaxNesting = 64;

// True when more than kMaxNesting arrays and objects are open at once in `text`, counting every
// [ { ] } outside strings, where a string runs to the next quote no backslash escapes, or to the end.
bool too_deep(std::string_view text);

// Parses the metadata `text` of rec.meta_path and checks it in the order tests/sigmf/README.md
// lists the rules: a single channel of a complex datatype in a conforming dataset file. Sets
// rec.datatype, global, core_offset, sample_rate, captures, captures_json and annotations;
// throws InputError "SigMF metadata META: <rule broken>".
void check_sigmf_meta(Recording &rec, std::string_view text);

// Reads the regular file rec.meta_path (anything else is refused without waiting for a writer)
// and checks it as check_sigmf_meta does.
void read_sigmf_meta(Recording &rec);

}  // namespace recording
