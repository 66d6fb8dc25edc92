// SigMF metadata: reading a recording's description and checking it is one this layer reads.
//
// Memory: the text is read once into room of its own size, checked, and parsed as a stream of SAX
// events, never into a document tree; only the global object becomes a JSON value, and each
// capture one alone while it is checked (a capture keeps its fields and a copy of its text). Each
// annotation is kept as an Annotation of 32 bytes (its start, its count, where its
// object lies in the text), and the text with them; when the caller keeps no annotations
// (Recording::keep_texts false), neither stays, nor the captures' texts. The bound: an annotation takes 23 bytes of
// text at the least ({"core:sample_start":0}), so the text, 32 bytes per annotation and a stable
// sort's buffer of as much again peak under 4 times the text's size, plus the global object's
// value, about 200 bytes per capture and, when kept, the captures' text (measured on 10^6 annotations of 107 MiB: 1.0 times when none are kept,
// 1.4 times when they are).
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

// Why `text` is not JSON text at all, or "" when it may be: a byte that is not UTF-8, a NUL
// byte, or a first character (past a byte order mark and whitespace) that begins no JSON value.
std::string not_text(std::string_view text);

// Checks the metadata `text` of rec.meta_path in the order tests/sigmf/README.md lists the
// rules: a single channel of a complex datatype in a conforming dataset file. Sets
// rec.datatype, global, core_offset, sample_rate, captures, capture_table and captures_text, and
// when rec.keep_texts the annotations (with the text their spans point into); throws
// InputError "SigMF metadata META: <rule broken>".
void check_sigmf_meta(Recording &rec, std::string text);

// Reads the regular file rec.meta_path (anything else is refused without waiting for a writer)
// and checks it as check_sigmf_meta does.
void read_sigmf_meta(Recording &rec);

}  // namespace recording
