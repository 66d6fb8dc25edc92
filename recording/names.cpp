#include "recording/names.hpp"

#include <algorithm>

namespace recording {

namespace {

constexpr RawExtension kRawExtensions[] = {
    {.suffix = ".cu8", .datatype = THRESH_DATATYPE_CU8},
    {.suffix = ".cs8", .datatype = THRESH_DATATYPE_CI8},
    {.suffix = ".cs16", .datatype = THRESH_DATATYPE_CI16_LE},
    {.suffix = ".cf32", .datatype = THRESH_DATATYPE_CF32_LE},
    {.suffix = ".cfile", .datatype = THRESH_DATATYPE_CF32_LE},
};

// ASCII letters only: a locale's tolower could fold a byte of a UTF-8 name onto a letter.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ends_with(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) { return lower(a) == b; });
}

Name name_of(std::string_view path) {
  if (ends_with(path, kMetaSuffix)) return Name::sigmf_meta;
  if (ends_with(path, kDataSuffix)) return Name::sigmf_data;
  if (ends_with(path, kArchiveSuffix)) return Name::sigmf_archive;
  if (ends_with(path, kCollectionSuffix)) return Name::sigmf_collection;
  // NAME.sigmf.gz, NAME.sigmf-data.xz, ...: whatever the compressor's extension, never samples.
  const std::string_view base = path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return Name::raw;
  const std::string_view stem = base.substr(0, dot);
  for (const char *suffix : {kMetaSuffix, kDataSuffix, kArchiveSuffix, kCollectionSuffix})
    if (ends_with(stem, suffix)) return Name::compressed;
  return Name::raw;
}

std::string partner_of(const std::string &path) {
  const bool meta = name_of(path) == Name::sigmf_meta;
  const std::string_view to = meta ? "data" : "meta";
  std::string partner = path;
  // The last four letters name the file; each takes the case of the letter it replaces.
  for (std::size_t k = 0; k < 4; ++k) {
    char &c = partner[partner.size() - 4 + k];
    c = lower(c) == c ? to[k] : static_cast<char>(to[k] - 'a' + 'A');
  }
  return partner;
}

std::span<const RawExtension> raw_extensions() { return kRawExtensions; }

thresh_datatype raw_datatype(std::string_view path) {
  for (const RawExtension &e : kRawExtensions)
    if (ends_with(path, e.suffix)) return e.datatype;
  return THRESH_DATATYPE_CF32_LE;
}

}  // namespace recording
