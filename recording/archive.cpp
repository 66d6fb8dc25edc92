#include "recording/archive.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace recording {

namespace {

// True when `name` ends with the lower-case `suffix` in any case.
bool ends_with_any_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char s, char c) { return s == std::tolower(static_cast<unsigned char>(c)); });
}

constexpr std::string_view kMeta = ".sigmf-meta", kData = ".sigmf-data";

}  // namespace

std::optional<std::string_view> compression_of(const unsigned char *head, std::size_t n) {
  struct Magic {
    const char *name;
    const char *bytes;
    std::size_t length;
  };
  static constexpr Magic kMagics[] = {
      {"gzip", "\x1f\x8b", 2},         {"bzip2", "BZh", 3},       {"xz", "\xfd" "7zXZ\0", 6},
      {"zstd", "\x28\xb5\x2f\xfd", 4}, {"lz4", "\x04\x22\x4d\x18", 4}, {"lzip", "LZIP", 4},
      {"compress", "\x1f\x9d", 2},
  };
  for (const Magic &m : kMagics)
    if (n >= m.length && std::memcmp(head, m.bytes, m.length) == 0) return m.name;
  return std::nullopt;
}

ArchivedRecording find_recording(const std::vector<TarMember> &members) {
  std::vector<const TarMember *> metas;
  for (const TarMember &m : members) {
    if (m.type == '5' || !ends_with_any_case(m.name, kMeta)) continue;
    // As tar itself reads it, a later member of one name replaces the earlier.
    auto same = std::find_if(metas.begin(), metas.end(), [&](const TarMember *o) { return o->name == m.name; });
    if (same != metas.end()) *same = &m;
    else metas.push_back(&m);
  }
  if (metas.empty()) throw TarError("it holds no recording (no member named *.sigmf-meta)");
  if (metas.size() > 1) {
    std::string names;
    for (std::size_t i = 0; i < metas.size() && i < 10; ++i) names += (i ? ", " : "") + metas[i]->name;
    if (metas.size() > 10) names += ", ...";
    throw TarError("it holds " + std::to_string(metas.size()) + " recordings (" + names +
                   "); only an archive of one recording is read");
  }
  const TarMember &meta = *metas[0];
  if (meta.type != '0') throw TarError("its member " + meta.name + " is not a regular file");
  // The data member: the same path, the suffix in any case.
  const std::string_view base = std::string_view(meta.name).substr(0, meta.name.size() - kMeta.size());
  const TarMember *data = nullptr;
  for (const TarMember &m : members)
    if (m.type != '5' && m.name.size() == meta.name.size() && m.name.starts_with(base) &&
        ends_with_any_case(m.name, kData))
      data = &m;  // the last of one name, as above
  if (!data) throw TarError("it holds " + meta.name + " but no " + std::string(base) + std::string(kData));
  if (data->type != '0') throw TarError("its member " + data->name + " is not a regular file");
  return {meta, *data};
}

}  // namespace recording
