/*
 * Reads a collection file whole, parses it and turns the stream names it lists into the paths of
 * metadata files to suggest. Every outcome, a failed open included, is returned as an InputError
 * for the caller to throw or report.
 */
#include "recording/collection.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "recording/datatypes.hpp"
#include "recording/names.hpp"
#include "recording/recording.hpp"
#include "recording/tar.hpp"

namespace recording {

namespace {

// A collection larger than this is not read: real ones list a few recordings in kilobytes.
constexpr std::size_t kMaxCollectionBytes = std::size_t{16} << 20;
constexpr std::size_t kListed = 10;

}  // namespace

InputError collection_refusal(const std::string &path) {
  const std::string head = path + ": a SigMF collection is not read as one recording";
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the S_ISREG
  // test then turns down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return InputError("cannot open " + path + ": " + errno_text(), errno, path);
  struct stat st;
  std::string text;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 static_cast<std::uint64_t>(st.st_size) <= kMaxCollectionBytes;
  if (regular) {
    text.resize(static_cast<std::size_t>(st.st_size));
    regular = pread_all(fd, 0, text.data(), text.size());
  }
  ::close(fd);
  if (!regular) return InputError(head + "; give one of its recordings' .sigmf-meta instead");
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception &) {
    return InputError(head + " (and this one is not valid JSON); give one of its recordings' .sigmf-meta instead");
  }
  // Its recordings are named by base name, beside the collection.
  const std::size_t slash = path.rfind('/');
  // The slash is kept, so "a/b.sigmf-collection" gives "a/" and a bare file name gives "".
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string names;
  std::size_t n = 0;
  // Each level's type is checked before it is indexed, as indexing a value of another type by key
  // throws; a document of the wrong shape ends as one that lists no recordings.
  if (doc.is_object() && doc.contains("collection") && doc["collection"].is_object()) {
    const Json &c = doc["collection"];
    if (auto s = c.find("core:streams"); s != c.end() && s->is_array())
      for (const Json &stream : *s)
        if (stream.is_object() && stream.contains("name") && stream["name"].is_string()) {
          std::string name = dir + stream["name"].get<std::string>() + kMetaSuffix;
          // A name with a line break or other control byte is quoted, so the message stays one line.
          if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20; })) name = recording::quoted(name);
          // n counts every named stream but only the first ten are written out: twelve give ten
          // names and "(and 2 more)".
          if (n++ < kListed) names += (n > 1 ? " " : "") + name;
        }
  }
  if (n == 0) return InputError(head + ", and it lists no recordings in core:streams");
  if (n > kListed) names += " (and " + std::to_string(n - kListed) + " more)";
  return InputError(head + "; give its recordings' metadata one at a time: " + names);
}

}  // namespace recording
