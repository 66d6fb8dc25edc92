// What a path names, by its name alone: a raw file of some datatype, or one of SigMF's files.
// SigMF's suffixes and raw files' extensions are recognised in any case.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <thresh/thresh.h>

namespace recording {

inline constexpr const char *kMetaSuffix = ".sigmf-meta";
inline constexpr const char *kDataSuffix = ".sigmf-data";
inline constexpr const char *kArchiveSuffix = ".sigmf";
inline constexpr const char *kCollectionSuffix = ".sigmf-collection";

enum class Name {
  raw,                 // anything that is not a SigMF name: interleaved samples, no header
  sigmf_meta,          // NAME.sigmf-meta
  sigmf_data,          // NAME.sigmf-data
  sigmf_archive,       // NAME.sigmf: a tar of one or more recordings
  compressed,          // any of these compressed: NAME.sigmf.gz, .sigmf.xz, .sigmf-data.zst, ...
  sigmf_collection,    // NAME.sigmf-collection: a list of recordings
};

// True when `path` ends in `suffix` (lower case), its ASCII letters in any case: no locale folds
// a byte of a UTF-8 name onto a letter.
bool ends_with(std::string_view path, std::string_view suffix);

// What `path` names by its suffix, in any case ("REC.SIGMF-META" is SigMF metadata, "x.Sigmf.GZ"
// compressed, whatever the compressor's extension); Name::raw for every other name, standard
// input's "-" included.
Name name_of(std::string_view path);

// The other file of the SigMF pair `path` names (Name::sigmf_meta or sigmf_data): its
// .sigmf-data for a .sigmf-meta and the other way round, the suffix's letters in the case
// `path` writes them ("X.SIGMF-META" pairs with "X.SIGMF-DATA").
std::string partner_of(const std::string &path);

// One raw file extension and the datatype it names.
struct RawExtension {
  const char *suffix;  // lower case, with its dot
  thresh_datatype datatype;
};

// The raw extensions that name a datatype, as the SDR tools that write them mean it: .cu8 cu8,
// .cs8 ci8, .cs16 ci16_le, .cf32 and .cfile cf32_le.
std::span<const RawExtension> raw_extensions();

// The datatype a raw file called `path` holds by its extension, in any case (RTL.CU8 is cu8);
// any other name (no extension, standard input) cf32_le.
thresh_datatype raw_datatype(std::string_view path);

}  // namespace recording
