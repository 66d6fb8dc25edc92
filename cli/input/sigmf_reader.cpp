#include "input/sigmf_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace detect {

namespace {

// Arrays and objects open at once, the document's own included: copying or writing out a value
// recurses once per level, so nothing deeper is ever parsed.
constexpr std::int64_t kMaxNesting = 64;

[[noreturn]] void bad(const std::string &meta, const std::string &what) {
  throw InputError("SigMF metadata " + meta + ": " + what);
}

// The bytes of the regular file `meta`; anything else (a directory, FIFO, device) is refused
// without waiting for a writer.
std::string read_regular(const std::string &meta) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } f{::open(meta.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) throw InputError("cannot open " + meta + ": " + errno_text());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw InputError("cannot read " + meta + ": " + errno_text());
  if (!S_ISREG(st.st_mode)) bad(meta, "not a regular file");
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      throw InputError("cannot read " + meta + ": " + errno_text());
    }
  }
}

// True when more than kMaxNesting arrays and objects are open at once, counting every [ { ] }
// outside strings, where a string runs to the next quote no backslash escapes, or to the end.
bool too_deep(std::string_view text) {
  std::int64_t level = 0;
  bool inside = false, escaped = false;
  for (const char c : text) {
    if (inside) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inside = false;
      }
    } else if (c == '"') {
      inside = true;
    } else if (c == '[' || c == '{') {
      if (++level > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return false;
}

// True for a JSON integer from 0 (-0 included) to 2^64 - 1: not a boolean, not a fraction.
bool is_count(const Json &v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Checks the parsed document `doc` of `meta` in the order tests/sigmf/README.md lists the rules,
// and keeps what the tool uses in `rec`.
void check(SigmfRecording &rec, const Json &doc) {
  const std::string &meta = rec.meta_path;
  if (!doc.is_object()) bad(meta, "the document is not a JSON object");
  auto g = doc.find("global");
  if (g == doc.end() || !g->is_object()) bad(meta, "no \"global\" object");
  auto dt = g->find("core:datatype");
  if (dt == g->end() || !dt->is_string()) bad(meta, "global has no core:datatype");
  const int d = datatype_from_name(dt->get_ref<const std::string &>());
  const std::string quoted = dt->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (d == THRESH_DATATYPE_REAL) bad(meta, "core:datatype " + quoted + " is real (only complex recordings are read)");
  if (d < 0) bad(meta, "core:datatype " + quoted + " is not read (datatypes read: " + thresh_datatype_names() + ")");
  rec.datatype = static_cast<thresh_datatype>(d);
  auto ver = g->find("core:version");
  if (ver == g->end() || !ver->is_string()) bad(meta, "global has no core:version");
  if (auto ch = g->find("core:num_channels"); ch != g->end() && !(ch->is_number_integer() && *ch == 1))
    bad(meta, "core:num_channels is not 1 (only single-channel recordings are read)");
  if (g->contains("core:dataset")) bad(meta, "core:dataset names a non-conforming dataset, which is not read");
  if (auto mo = g->find("core:metadata_only"); mo != g->end()) {
    if (!mo->is_boolean()) bad(meta, "core:metadata_only is not a boolean");
    if (mo->get<bool>()) bad(meta, "the recording is metadata only");
  }

  auto c = doc.find("captures");
  if (c == doc.end()) bad(meta, "no \"captures\" array");
  if (!c->is_array()) bad(meta, "\"captures\" is not an array");
  for (const auto &cap : *c) {
    if (!cap.is_object()) bad(meta, "a capture is not an object");
    if (auto h = cap.find("core:header_bytes"); h != cap.end()) {
      if (!is_count(*h)) bad(meta, "a capture's core:header_bytes is not an unsigned 64-bit integer");
      if (*h != 0) bad(meta, "captures with core:header_bytes other than 0 are not read");
    }
  }

  if (auto a = doc.find("annotations"); a != doc.end()) {
    if (!a->is_array()) bad(meta, "\"annotations\" is not an array");
    for (const auto &ann : *a) {
      if (!ann.is_object()) bad(meta, "an annotation is not an object");
      if (auto s = ann.find("core:sample_start"); s == ann.end() || !is_count(*s))
        bad(meta, "an annotation has no core:sample_start that is an unsigned 64-bit integer");
    }
    rec.annotations = *a;
    std::stable_sort(rec.annotations.begin(), rec.annotations.end(), [](const Json &l, const Json &r) {
      return l["core:sample_start"].get<std::uint64_t>() < r["core:sample_start"].get<std::uint64_t>();
    });
  }
  rec.global = *g;
  rec.captures = *c;
}

}  // namespace

SigmfRecording load_sigmf(const std::string &path) {
  SigmfRecording rec;
  std::string suffix = path.ends_with(kDataSuffix) ? kDataSuffix : kMetaSuffix;
  std::string base = path.substr(0, path.size() - suffix.size());
  rec.meta_path = base + kMetaSuffix;
  rec.data_path = base + kDataSuffix;
  const std::string &meta = rec.meta_path;

  const std::string text = read_regular(meta);
  // Counted before parsing, so a text both too deep and not JSON is reported as too deep.
  if (too_deep(text)) bad(meta, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  Json doc;
  try {
    // RFC 8259 only: no NaN or Infinity, no number a double cannot hold, UTF-8 checked.
    doc = Json::parse(text);
  } catch (const Json::exception &) {
    bad(meta, "not valid JSON");
  }
  try {
    check(rec, doc);
  } catch (const Json::exception &) {  // every access above is guarded; never the library's text
    bad(meta, "a value of an unexpected type");
  }
  return rec;
}

}  // namespace detect
