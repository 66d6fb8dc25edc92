#include "recording/sigmf_meta.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>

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
  // Read into room of the file's size, so that growing the text never holds two copies of it.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  char probe;  // the end is seen by a read of one byte more, into no larger a text
  for (;;) {
    const bool full = got == text.size();
    const ssize_t n = full ? ::read(f.fd, &probe, 1) : ::read(f.fd, text.data() + got, text.size() - got);
    if (n > 0 && full) {  // the file grew since fstat: room for more
      text.resize(got + (1 << 16));
      text[got++] = probe;
      continue;
    }
    if (n == 0) {
      text.resize(got);
      return text;
    }
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      throw InputError("cannot read " + meta + ": " + errno_text(), errno, meta);
    }
  }
}

// The capture `cap` as this layer describes it; the checks have passed.
Capture capture_of(const Json &cap) {
  Capture c;
  if (auto s = cap.find("core:sample_start"); s != cap.end() && is_count(*s)) c.sample_start = s->get<std::uint64_t>();
  if (auto t = cap.find("core:datetime"); t != cap.end() && t->is_string()) c.datetime = t->get<std::string>();
  if (auto f = cap.find("core:frequency"); f != cap.end() && f->is_number()) c.frequency = f->get<double>();
  return c;
}

// Reads one byte at a time, as the JSON lexer asks for them, and leaves in `*reach` how far it
// got: the SAX events then know where in the text each object lies. The lexer reads a byte past a
// number and puts it back, never past a '{' or '}', so at start_object the '{' is the last byte
// read and at end_object the '}' is.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;
  const char *at;
  const char **reach;
  reference operator*() const { return *at; }
  Cursor &operator++() {
    *reach = ++at;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Cursor &o) const { return at == o.at; }
  bool operator!=(const Cursor &o) const { return at != o.at; }
};

// A value's kind as the rules see it.
enum class Seen { absent, object, array, other };

// The SAX events of a metadata text, kept as the rules and the front ends need them: the spans of
// the last "global" and "captures" values at the top, and the last "annotations" array's
// annotations as Annotation records, with the first rule an annotation breaks.
class Reader {
 public:
  Reader(const char *text, const char **reach, std::deque<Annotation> *keep) : text_(text), reach_(reach), keep_(keep) {}

  Seen root = Seen::absent, global = Seen::absent, captures = Seen::absent, annotations = Seen::absent;
  std::string_view global_text;                   // the last "global" object's
  struct Item {
    std::string_view text;  // an object's text; empty for any other value
  };
  std::vector<Item> capture_items;                // the last "captures" array's, in order
  const char *annotation_fault = nullptr;         // the first annotation's fault, or null
  bool sorted = true;                             // the annotations kept are in order of start

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t v) {
    if (v >= 0) return count(static_cast<std::uint64_t>(v));  // -0 among them
    return scalar();
  }
  bool number_unsigned(std::uint64_t v) { return count(v); }
  bool number_float(double, const std::string &) { return scalar(); }
  bool string(std::string &) { return scalar(); }
  bool binary(Json::binary_t &) { return scalar(); }
  bool start_object(std::size_t) { return open(Seen::object); }
  bool start_array(std::size_t) { return open(Seen::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &k) {
    if (depth_ == 1) {
      member_ = k == "global" ? Member::global : k == "captures" ? Member::captures
              : k == "annotations" ? Member::annotations : Member::other;
    } else if (in_annotation()) {
      field_ = k == "core:sample_start" ? Field::start : k == "core:sample_count" ? Field::count : Field::other;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

 private:
  enum class Member { other, global, captures, annotations };
  enum class Field { other, start, count };

  const char *text_;
  const char **reach_;
  std::deque<Annotation> *keep_;  // where annotations go, or null: checked only
  std::int64_t depth_ = 0;        // arrays and objects open
  Member member_ = Member::other;  // the top-level member being read
  Field field_ = Field::other;     // the annotation's key being read
  const char *begin_ = nullptr;    // where the global object being read began
  const char *capture_begin_ = nullptr;  // where the capture object being read began
  Annotation current_;
  bool has_start_ = false;

  // Offset of the byte read last.
  std::uint64_t last() const { return static_cast<std::uint64_t>(*reach_ - text_) - 1; }
  bool in_annotations() const { return member_ == Member::annotations && annotations == Seen::array; }
  bool in_annotation() const { return depth_ == 3 && in_annotations(); }
  bool in_captures() const { return member_ == Member::captures && captures == Seen::array; }

  // A value other than an unsigned 64-bit integer, an object or an array begins.
  bool scalar() {
    value(Seen::other);
    if (in_annotation()) {
      if (field_ == Field::start) has_start_ = false;
      if (field_ == Field::count) current_.count = 0;
    }
    return true;
  }
  bool count(std::uint64_t v) {
    value(Seen::other);
    if (in_annotation()) {
      if (field_ == Field::start) has_start_ = true, current_.start = v;
      if (field_ == Field::count) current_.count = v;
    }
    return true;
  }
  bool open(Seen kind) {
    if (in_annotation() && field_ == Field::start) has_start_ = false;
    if (in_annotation() && field_ == Field::count) current_.count = 0;
    value(kind);
    ++depth_;
    if (kind == Seen::object && depth_ == 3 && in_captures()) capture_begin_ = *reach_ - 1;
    if (kind == Seen::object && depth_ == 3 && in_annotations()) {
      current_ = Annotation{};
      current_.begin = last();
      has_start_ = false;
      field_ = Field::other;
    }
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && member_ == Member::global && global == Seen::object)
      global_text = std::string_view(begin_, static_cast<std::size_t>(*reach_ - begin_));
    if (depth_ == 2 && in_captures() && capture_begin_)
      capture_items.back().text = std::string_view(capture_begin_, static_cast<std::size_t>(*reach_ - capture_begin_));
    if (depth_ == 2) capture_begin_ = nullptr;
    if (depth_ == 2 && in_annotations()) end_annotation();
    return true;
  }
  // Notes a value of `kind` beginning where it does in the document.
  void value(Seen kind) {
    if (depth_ == 0) root = kind;
    if (depth_ == 1) {
      begin_ = *reach_ - 1;
      if (member_ == Member::global) global = kind;
      if (member_ == Member::captures) {  // as for annotations, the last array of the name is read
        captures = kind;
        capture_items.clear();
      }
      if (member_ == Member::annotations) {  // the last array of the name is read: start again
        annotations = kind;
        annotation_fault = nullptr;
        sorted = true;
        if (keep_) keep_->clear();
      }
    }
    if (depth_ == 2 && in_captures()) capture_items.emplace_back();
    if (depth_ == 2 && in_annotations() && kind != Seen::object && !annotation_fault)
      annotation_fault = "an annotation is not an object";
  }
  void end_annotation() {
    if (annotation_fault) return;
    if (!has_start_) {
      annotation_fault = "an annotation has no core:sample_start that is an unsigned 64-bit integer";
      if (keep_) keep_->clear();  // no use for them now
      return;
    }
    if (!keep_) return;
    current_.end = last() + 1;
    if (!keep_->empty() && keep_->back().start > current_.start) sorted = false;
    keep_->push_back(current_);
  }
};

// The JSON value of `text`, a part of a text already parsed whole.
Json parsed(std::string_view text) { return Json::parse(text.begin(), text.end()); }

// Checks the metadata `text` of rec.meta_path, already found to be JSON, in the order
// tests/sigmf/README.md lists the rules, and keeps what the front ends use in `rec`.
void check(Recording &rec, const Reader &r) {
  const std::string &meta = rec.meta_path;
  if (r.root != Seen::object) bad(meta, "the document is not a JSON object");
  if (r.global != Seen::object) bad(meta, "no \"global\" object");
  const Json global = parsed(r.global_text);
  auto g = &global;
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

  if (r.captures == Seen::absent) bad(meta, "no \"captures\" array");
  if (r.captures != Seen::array) bad(meta, "\"captures\" is not an array");
  if (auto rate = g->find("core:sample_rate"); rate != g->end() && rate->is_number()) {
    const double v = rate->get<double>();
    if (v > 0 && std::isfinite(v)) rec.sample_rate = v;
  }
  // Each capture becomes a value alone, checked and entered in the capture table, so that the
  // values of all of them are never held at once. SigMF numbers every sample from core:offset
  // on: the captures' starts are such numbers. A capture's header bytes are refused at once; a
  // fault of the table waits until the annotations have passed, the order the rules are checked in.
  std::optional<std::string> table_fault;
  CaptureTable table;
  try {
    rec.core_offset = core_offset_of(*g);
    table = CaptureTable(rec.core_offset, rec.sample_rate);
  } catch (const CaptureError &e) {
    table_fault = e.what();
  }
  for (const auto &item : r.capture_items) {
    if (item.text.empty()) bad(meta, "a capture is not an object");
    const Json cap = parsed(item.text);
    if (auto h = cap.find("core:header_bytes"); h != cap.end()) {
      if (!is_count(*h)) bad(meta, "a capture's core:header_bytes is not an unsigned 64-bit integer");
      if (*h != 0) bad(meta, "captures with core:header_bytes other than 0 are not read");
    }
    if (table_fault) continue;
    try {
      table.add(cap);
    } catch (const CaptureError &e) {
      table_fault = e.what();
      continue;
    }
    Capture c = capture_of(cap);
    if (rec.keep_texts) {
      c.begin = rec.captures_text.size();
      rec.captures_text += item.text;
      c.end = rec.captures_text.size();
    }
    rec.captures.push_back(std::move(c));
  }

  if (r.annotations != Seen::absent && r.annotations != Seen::array) bad(meta, "\"annotations\" is not an array");
  if (r.annotation_fault) bad(meta, r.annotation_fault);
  try {
    if (!table_fault) table.end();
  } catch (const CaptureError &e) {
    table_fault = e.what();
  }
  if (table_fault) bad(meta, *table_fault);
  rec.capture_table = std::move(table);
  if (!r.sorted)
    std::stable_sort(rec.annotations.items.begin(), rec.annotations.items.end(),
                     [](const Annotation &a, const Annotation &b) { return a.start < b.start; });
  rec.global = std::move(global);
}

// Whether the UTF-8 sequence starting at `p` (before `end`) is whole and well formed: no
// overlong form, no surrogate, nothing past U+10FFFF; its length, or 0.
std::size_t utf8_length(const unsigned char *p, const unsigned char *end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c == 0xe0) n = 3, lo = 0xa0;
  else if (c == 0xed) n = 3, hi = 0x9f;
  else if (c >= 0xe1 && c <= 0xef) n = 3;
  else if (c == 0xf0) n = 4, lo = 0x90;
  else if (c == 0xf4) n = 4, hi = 0x8f;
  else if (c >= 0xf1 && c <= 0xf3) n = 4;
  else return 0;
  if (end - p < static_cast<std::ptrdiff_t>(n) || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  return n;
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

std::string not_text(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data()), *end = p + text.size();
  std::size_t at = text.starts_with("\xef\xbb\xbf") ? 3 : 0;
  while (at < text.size() && (p[at] == ' ' || p[at] == '\t' || p[at] == '\n' || p[at] == '\r')) ++at;
  if (at < text.size() && std::string_view("{[\"-0123456789tfn").find(text[at]) == std::string_view::npos) {
    char shown[16];
    const unsigned c = p[at];
    if (c > 0x20 && c < 0x7f) std::snprintf(shown, sizeof shown, "\"%c\"", static_cast<char>(c));
    else std::snprintf(shown, sizeof shown, "byte 0x%02x", c);
    return "it begins with " + std::string(shown) + ", which begins no JSON value";
  }
  for (const unsigned char *q = p; q != end;) {
    if (*q == 0) return "a NUL byte at offset " + std::to_string(q - p);
    const std::size_t n = utf8_length(q, end);
    if (n == 0) return "a byte that is not UTF-8 at offset " + std::to_string(q - p);
    q += n;
  }
  return {};
}

void check_sigmf_meta(Recording &rec, std::string text) {
  const std::string &meta = rec.meta_path;
  if (const std::string why = not_text(text); !why.empty()) bad(meta, "the file is not JSON text: " + why);
  // Counted before parsing, so a text both too deep and not JSON is reported as too deep; so
  // too, copying or writing out a value recurses once per level, and nothing deeper is parsed.
  if (too_deep(text)) bad(meta, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  std::deque<Annotation> &kept = rec.annotations.items;
  kept.clear();
  const char *reach = text.data();
  Reader reader(text.data(), &reach, rec.keep_texts ? &kept : nullptr);
  // RFC 8259 only: no NaN or Infinity, no number a double cannot hold, UTF-8 checked. A stream
  // of events, never a document: only the global object and the captures become values.
  const Cursor first{text.data(), &reach}, last{text.data() + text.size(), &reach};
  if (!Json::sax_parse(first, last, &reader)) {
    kept.clear();
    bad(meta, "not valid JSON");
  }
  try {
    check(rec, reader);
  } catch (const Json::exception &) {  // every access above is guarded; never the library's text
    bad(meta, "a value of an unexpected type");
  }
  if (kept.empty()) return;
  kept.shrink_to_fit();
  rec.annotations.text = std::move(text);
}

void read_sigmf_meta(Recording &rec) { check_sigmf_meta(rec, read_regular(rec.meta_path)); }

}  // namespace recording
