#include "recording/sigmf_meta.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording/datatypes.hpp"

namespace recording {

namespace {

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
  if (f.fd < 0) throw InputError("cannot open " + meta + ": " + errno_text(), errno, meta);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw InputError("cannot read " + meta + ": " + errno_text(), errno, meta);
  if (!S_ISREG(st.st_mode)) bad(meta, "not a regular file");
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      throw InputError("cannot read " + meta + ": " + errno_text(), errno, meta);
    }
  }
}

// True for a JSON integer from 0 (-0 included) to 2^64 - 1: not a boolean, not a fraction.
bool is_count(const Json &v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The captures as this layer describes them; the checks have passed.
std::vector<Capture> captures_of(const Json &captures) {
  std::vector<Capture> out;
  for (const auto &cap : captures) {
    Capture c;
    if (auto s = cap.find("core:sample_start"); s != cap.end() && is_count(*s)) c.sample_start = s->get<std::uint64_t>();
    if (auto t = cap.find("core:datetime"); t != cap.end() && t->is_string()) c.datetime = t->get<std::string>();
    if (auto f = cap.find("core:frequency"); f != cap.end() && f->is_number()) c.frequency = f->get<double>();
    out.push_back(std::move(c));
  }
  return out;
}

// Checks the parsed document `doc` of rec.meta_path in the order tests/sigmf/README.md lists the
// rules, and keeps what the front ends use in `rec`.
void check(Recording &rec, const Json &doc) {
  const std::string &meta = rec.meta_path;
  if (!doc.is_object()) bad(meta, "the document is not a JSON object");
  auto g = doc.find("global");
  if (g == doc.end() || !g->is_object()) bad(meta, "no \"global\" object");
  auto dt = g->find("core:datatype");
  if (dt == g->end() || !dt->is_string()) bad(meta, "global has no core:datatype");
  const std::string &name = dt->get_ref<const std::string &>();
  if (const std::string problem = datatype_problem("core:datatype", name); !problem.empty()) bad(meta, problem);
  rec.datatype = static_cast<thresh_datatype>(datatype_from_name(name));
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
  if (auto r = g->find("core:sample_rate"); r != g->end() && r->is_number()) {
    const double rate = r->get<double>();
    if (rate > 0 && std::isfinite(rate)) rec.sample_rate = rate;
  }
  // SigMF numbers every sample from core:offset on: the captures' starts are such numbers.
  try {
    rec.core_offset = core_offset_of(*g);
    rec.capture_table = CaptureTable(*c, rec.core_offset, rec.sample_rate);
  } catch (const CaptureError &e) {
    bad(meta, e.what());
  }
  rec.captures_json = *c;
  rec.captures = captures_of(*c);
}

}  // namespace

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

void check_sigmf_meta(Recording &rec, std::string_view text) {
  const std::string &meta = rec.meta_path;
  // Counted before parsing, so a text both too deep and not JSON is reported as too deep; so
  // too, copying or writing out a value recurses once per level, and nothing deeper is parsed.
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
}

void read_sigmf_meta(Recording &rec) { check_sigmf_meta(rec, read_regular(rec.meta_path)); }

}  // namespace recording
