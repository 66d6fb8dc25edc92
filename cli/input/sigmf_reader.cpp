#include "input/sigmf_reader.hpp"

#include <algorithm>
#include <fstream>

#include <sys/stat.h>

namespace detect {

namespace {

constexpr int kMaxNesting = 64;  // arrays and objects, the document's own included

[[noreturn]] void bad(const std::string &meta, const std::string &what) {
  throw InputError("SigMF metadata " + meta + ": " + what);
}

std::uint64_t sample_start(const Json &annotation, const std::string &meta) {
  if (!annotation.is_object()) bad(meta, "an annotation is not an object");
  auto it = annotation.find("core:sample_start");
  if (it == annotation.end() || !it->is_number_unsigned())
    bad(meta, "an annotation has no non-negative integer core:sample_start");
  return it->get<std::uint64_t>();
}

}  // namespace

SigmfRecording load_sigmf(const std::string &path) {
  SigmfRecording rec;
  std::string suffix = path.ends_with(kDataSuffix) ? kDataSuffix : kMetaSuffix;
  std::string base = path.substr(0, path.size() - suffix.size());
  rec.meta_path = base + kMetaSuffix;
  rec.data_path = base + kDataSuffix;
  const std::string &meta = rec.meta_path;

  if (struct stat st; ::stat(meta.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw InputError("cannot read " + meta + ": it is a directory");
  std::ifstream in(meta, std::ios::binary);
  if (!in) throw InputError("cannot open " + meta + ": " + errno_text());
  Json doc;
  try {
    // Copying or writing out a value recurses once per level, so nesting is bounded while the
    // text is parsed, before a deeper value exists. The callback's depth counts the arrays and
    // objects a new one is opened in.
    doc = Json::parse(in, [&](int depth, Json::parse_event_t event, Json &) {
      if (depth >= kMaxNesting &&
          (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
        bad(meta, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
      return true;
    });
  } catch (const Json::exception &e) {
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    bad(meta, "not valid JSON (" + what + ")");
  } catch (const std::ios_base::failure &) {
    throw InputError("cannot read " + meta + ": " + errno_text());
  }
  if (!doc.is_object()) bad(meta, "the document is not a JSON object");

  auto g = doc.find("global");
  if (g == doc.end() || !g->is_object()) bad(meta, "no \"global\" object");
  rec.global = *g;
  auto dt = rec.global.find("core:datatype");
  if (dt == rec.global.end() || !dt->is_string()) bad(meta, "global has no core:datatype");
  if (*dt != "cf32_le")
    bad(meta, "core:datatype is \"" + dt->get<std::string>() + "\"; thresh-detect reads cf32_le only");
  auto ver = rec.global.find("core:version");
  if (ver == rec.global.end() || !ver->is_string()) bad(meta, "global has no core:version");
  if (auto ch = rec.global.find("core:num_channels"); ch != rec.global.end() && *ch != 1)
    bad(meta, "core:num_channels is " + ch->dump() + "; thresh-detect reads single-channel recordings");
  if (rec.global.contains("core:dataset"))
    bad(meta, "core:dataset names a non-conforming dataset, which thresh-detect does not read");
  if (rec.global.value("core:metadata_only", false)) bad(meta, "the recording is metadata only");

  auto c = doc.find("captures");
  if (c == doc.end()) bad(meta, "no \"captures\" array");
  if (!c->is_array()) bad(meta, "\"captures\" is not an array");
  for (const auto &cap : *c) {
    if (!cap.is_object()) bad(meta, "a capture is not an object");
    if (auto h = cap.find("core:header_bytes"); h != cap.end() && *h != 0)
      bad(meta, "captures with core:header_bytes are not supported");
  }
  rec.captures = *c;

  if (auto a = doc.find("annotations"); a != doc.end()) {
    if (!a->is_array()) bad(meta, "\"annotations\" is not an array");
    for (const auto &ann : *a) sample_start(ann, meta);
    rec.annotations = *a;
    std::stable_sort(rec.annotations.begin(), rec.annotations.end(),
                     [&](const Json &l, const Json &r) { return sample_start(l, meta) < sample_start(r, meta); });
  }
  return rec;
}

}  // namespace detect
