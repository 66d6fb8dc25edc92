#include "recording/extract.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording/datetime.hpp"
#include "recording/numbers.hpp"
#include "recording/replace.hpp"

namespace recording {

namespace {

constexpr std::uint64_t kPart = std::uint64_t{1} << 16;  // samples converted and scanned at a time

// The snippet being written, for the signal handlers: state 0 nothing, 1 both temporaries may
// exist, 2 the data is being put in place or is (a snippet without its metadata unless the
// metadata's rename has been made) and the metadata's temporary may exist. State 2 is set before
// the data's rename, so that a signal between the rename and the state never leaves a snippet's
// data without its metadata.
char g_data_temp[4096], g_data_final[4096], g_meta_temp[4096], g_meta_final[4096];
std::atomic<int> g_state{0};
static_assert(std::atomic<int>::is_always_lock_free, "the state is read in a signal handler");

// `text` copied into `buf` of `room` bytes, NUL-terminated; false when it does not fit.
bool copy_name(char *buf, std::size_t room, const std::string &text) {
  if (text.size() >= room) return false;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return true;
}

// The files of one snippet while it is written: removed unless both were put in place.
struct SnippetFiles {
  bool published;  // the names are the signal handlers' (g_*), else `local`'s
  char local[4][4096];
  char *data_temp, *data_final, *meta_temp, *meta_final;
  int data_fd = -1, meta_fd = -1;
  int state = 0;  // as g_state

  explicit SnippetFiles(bool publish)
      : published(publish),
        data_temp(publish ? g_data_temp : local[0]),
        data_final(publish ? g_data_final : local[1]),
        meta_temp(publish ? g_meta_temp : local[2]),
        meta_final(publish ? g_meta_final : local[3]) {}
  void set_state(int s) {
    state = s;
    if (published) g_state.store(s);
  }
  ~SnippetFiles() {
    if (data_fd >= 0) ::close(data_fd);
    if (meta_fd >= 0) ::close(meta_fd);
    if (state >= 1) ::unlink(data_temp);
    if (state == 2 && data_fd < 0) ::unlink(data_final);  // only once the data's rename was reached
    if (state >= 1) ::unlink(meta_temp);
    set_state(0);
  }
};

// A double that prints as the float's shortest decimal (0.3f as 0.3, not 0.30000001192092896).
double as_decimal(float v) { return std::strtod(float_text(v).c_str(), nullptr); }

}  // namespace

void discard_extract_temporaries() {
  const int state = g_state.load();
  if (state >= 1) ::unlink(g_data_temp);
  // A metadata file in place is a whole snippet, left as it is.
  if (state == 2 && ::access(g_meta_final, F_OK) != 0) ::unlink(g_data_final);
  if (state >= 1) ::unlink(g_meta_temp);
}

void prepare_extract_dir(const std::string &dir) {
  const std::string name = "cannot extract to " + dir + ": ";
  if (dir.empty()) throw OutputError("cannot extract to an empty directory name");
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw OutputError(name + errno_text(), errno);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) throw OutputError(name + errno_text(), errno);
  if (!S_ISDIR(st.st_mode)) throw OutputError(name + "not a directory", ENOTDIR);
}

std::string snippet_stem(std::uint64_t start) {
  char text[32];
  std::snprintf(text, sizeof text, "run-%020llu", static_cast<unsigned long long>(start));
  return text;
}

Extractor::Extractor(const Recording *rec, thresh_datatype datatype, ExtractOptions opt)
    : opt_(std::move(opt)), datatype_(datatype), bytes_(thresh_datatype_bytes(datatype)),
      first_(rec ? rec->core_offset : 0), tracker_(opt_.gap, first_), held_first_(first_) {
  if (opt_.max_length == 0) throw UsageError("the longest run must be at least 1 sample");
  const bool sigmf = rec && rec->kind != Kind::raw;
  const std::optional<double> rate = opt_.rate ? opt_.rate : sigmf ? rec->sample_rate : std::nullopt;
  if (sigmf) {
    global_ = rec->global;
    // The captures as written (kept_texts), so that each snippet carries its own fields on.
    captures_json_ = Json::array();
    for (const Capture &c : rec->captures) captures_json_.push_back(Json::parse(rec->text_of(c)));
    table_ = rec->capture_table.with_rate(rate);
    // What describes the input's dataset as a whole is not true of a part of it.
    for (const char *key : {"core:sha512", "core:dataset", "core:metadata_only"}) global_.erase(key);
  } else {
    global_ = Json::object();
    global_["core:datatype"] = thresh_datatype_name(datatype);
    global_["core:version"] = "1.0.0";
  }
  if (rate && !global_.contains("core:sample_rate")) global_["core:sample_rate"] = *rate;
  Json &ext = global_["core:extensions"];
  if (!ext.is_array()) ext = Json::array();
  const bool declared =
      std::any_of(ext.begin(), ext.end(), [](const Json &e) { return e.is_object() && e.value("name", Json()) == "thresh"; });
  if (!declared) ext.push_back(Json{{"name", "thresh"}, {"version", thresh_version()}, {"optional", true}});
  boundary_ = table_.next_start(first_);
  floats_.resize(2 * kPart);
}

void Extractor::scan(const unsigned char *stored, std::uint64_t n) {
  for (std::uint64_t at = 0; at < n;) {
    const std::uint64_t number = tracker_.next();
    std::uint64_t part = std::min(n - at, kPart);
    // A run still open max_length samples after its start ends there, so that a snippet never
    // needs more than 2 * pad + max_length samples held.
    const auto open = tracker_.open_run();
    const std::uint64_t spanned = open ? number - open->start : 0;
    if (spanned >= opt_.max_length) {
      if (auto r = tracker_.flush()) decided(*r);
      continue;
    }
    part = std::min(part, opt_.max_length - spanned);
    // Up to the next capture's start, compared by distance as numbers may end at 2^64 - 1.
    const bool cut = boundary_ && *boundary_ - number <= part;
    if (cut) part = *boundary_ - number;
    scan_part(stored + at * bytes_, part);
    at += part;
    if (cut) {
      if (auto r = tracker_.flush()) decided(*r);
      boundary_ = table_.next_start(*boundary_);
    }
    write_ready(false);
    drop_unneeded();
  }
}

void Extractor::scan_part(const unsigned char *stored, std::uint64_t n) {
  held_.insert(held_.end(), stored, stored + n * bytes_);
  thresh_convert(datatype_, stored, n, floats_.data());
  const std::span samples(reinterpret_cast<const thresh_cpp::sample *>(floats_.data()), n);
  tracker_.scan(samples, opt_.threshold, [&](const thresh_run &r) { decided(r); });
}

void Extractor::decided(const thresh_run &run) { pending_.push_back(run); }

void Extractor::finish() {
  if (auto r = tracker_.flush()) decided(*r);
  write_ready(true);
}

void Extractor::write_ready(bool all) {
  const std::uint64_t next = tracker_.next();
  std::size_t done = 0;
  for (; done < pending_.size(); ++done) {
    const thresh_run &run = pending_[done];
    const std::uint64_t end = run.start + run.length;  // past its last kept sample; next >= end
    if (!all && next - end < opt_.pad) break;
    write_snippet(run, end + std::min(opt_.pad, next - end));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

void Extractor::drop_unneeded() {
  std::uint64_t need = tracker_.next();
  if (!pending_.empty())
    need = pending_.front().start;
  else if (const auto open = tracker_.open_run())
    need = open->start;
  need -= std::min(opt_.pad, need - first_);
  const std::size_t drop = static_cast<std::size_t>(need - held_first_) * bytes_;
  // Moved down only once the part dropped is as large as the rest, so each byte moves O(1) times.
  if (drop == 0 || 2 * drop < held_.size()) return;
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
  held_first_ = need;
}

std::string Extractor::meta_text(const thresh_run &run, std::uint64_t first, std::uint64_t end) const {
  Json global = global_;
  global["core:offset"] = first;
  // The capture `first` lies in, moved to start there, then those that start inside the snippet.
  Json captures = Json::array();
  if (captures_json_.empty()) captures.push_back(Json{{"core:sample_start", first}});
  for (const Json &c : captures_json_) {
    const std::uint64_t start = c["core:sample_start"].get<std::uint64_t>();
    if (start >= end) break;
    if (start > first) {
      captures.push_back(c);
      continue;
    }
    Json moved = c;
    moved["core:sample_start"] = first;
    if (moved.contains("core:global_index") && moved["core:global_index"].is_number_unsigned())
      moved["core:global_index"] = moved["core:global_index"].get<std::uint64_t>() + (first - start);
    if (moved.contains("core:datetime") && first != start) {
      if (const auto t = table_.time_of(first))
        moved["core:datetime"] = format_datetime(*t);
      else
        moved.erase("core:datetime");  // without a rate no later time is known
    }
    captures = Json::array({moved});  // a later capture at or before `first` replaces it
  }
  Json annotation = Json::object();
  annotation["core:sample_start"] = run.start;
  annotation["core:sample_count"] = run.length;
  annotation["core:label"] = "above threshold";
  annotation["core:generator"] = std::string("thresh ") + thresh_version();
  annotation["thresh:peak_db"] = 10 * std::log10(run.peak);  // null where not finite, as events writes it
  annotation["thresh:mean_db"] = 10 * std::log10(run.mean);
  annotation["thresh:threshold"] = as_decimal(opt_.threshold);
  Json doc = Json::object();
  doc["global"] = std::move(global);
  doc["captures"] = std::move(captures);
  doc["annotations"] = Json::array({annotation});
  return doc.dump(2) + "\n";
}

void Extractor::write_snippet(const thresh_run &run, std::uint64_t end) {
  if (written_.size() >= opt_.max_runs)
    throw TooManyRuns(opt_.max_runs_name + " " + std::to_string(opt_.max_runs) + " reached: wrote " +
                          std::to_string(written_.size()) + " snippets to " + opt_.dir +
                          " and stopped at the next run (raise " + opt_.max_runs_name + " for more)",
                      written_.size());
  const std::uint64_t first = run.start - std::min(opt_.pad, run.start - first_);
  const std::string stem = (opt_.dir.ends_with('/') ? opt_.dir : opt_.dir + "/") + snippet_stem(run.start);
  const std::string data_path = stem + ".sigmf-data", meta_path = stem + ".sigmf-meta";
  const std::string meta = meta_text(run, first, end);
  SnippetFiles files(opt_.signal_cleanup);
  if (!copy_name(files.data_final, sizeof files.local[0], data_path) ||
      !copy_name(files.data_temp, sizeof files.local[0], temporary_pattern(data_path)) ||
      !copy_name(files.meta_temp, sizeof files.local[0], temporary_pattern(meta_path)) ||
      !copy_name(files.meta_final, sizeof files.local[0], meta_path))
    throw OutputError("cannot write " + meta_path + ": the path is too long");
  files.set_state(1);  // before the files exist, so that a handler never misses one
  files.data_fd = ::mkostemp(files.data_temp, O_CLOEXEC);
  if (files.data_fd < 0) throw OutputError("cannot create a temporary file in " + opt_.dir + ": " + errno_text(), errno);
  files.meta_fd = ::mkostemp(files.meta_temp, O_CLOEXEC);
  if (files.meta_fd < 0) throw OutputError("cannot create a temporary file in " + opt_.dir + ": " + errno_text(), errno);
  take_attributes(files.data_fd, nullptr);
  take_attributes(files.meta_fd, nullptr);
  const unsigned char *bytes = held_.data() + (first - held_first_) * bytes_;
  write_all(files.data_fd, std::string_view(reinterpret_cast<const char *>(bytes), (end - first) * bytes_),
            data_path);
  write_all(files.meta_fd, meta, meta_path);
  // The data first: a metadata file in place says its snippet is whole.
  files.set_state(2);
  put_in_place(std::exchange(files.data_fd, -1), files.data_temp, data_path, data_path);
  put_in_place(std::exchange(files.meta_fd, -1), files.meta_temp, meta_path, meta_path);
  files.set_state(0);
  written_.push_back(meta_path);
}

std::vector<std::string> extract_recording(const std::string &path, std::optional<thresh_datatype> given,
                                           std::string_view who, const ExtractOptions &opt) {
  Recording rec = describe_recording(path, given, who);
  DataFile data;
  open_data(rec, data, rec.data_path, Streams::regular_only);
  prepare_extract_dir(opt.dir);
  Extractor extractor(&rec, rec.datatype, opt);
  const std::size_t bytes = thresh_datatype_bytes(rec.datatype);
  std::vector<unsigned char> buf(kPart * bytes);
  for (std::uint64_t done = 0; done < rec.data_bytes;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), rec.data_bytes - done));
    const ssize_t n = ::pread(data.fd, buf.data(), want, static_cast<off_t>(data.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputError("cannot read " + data.name + ": " + errno_text(), errno, rec.data_path);
    if (n == 0 || static_cast<std::size_t>(n) % bytes != 0)
      throw InputError(data.name + " changed while it was read", 0, rec.data_path);
    extractor.scan(buf.data(), static_cast<std::uint64_t>(n) / bytes);
    done += static_cast<std::uint64_t>(n);
  }
  extractor.finish();
  return extractor.written();
}

}  // namespace recording
