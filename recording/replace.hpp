// Writing an output file safely: a regular file (or a new name) is written under a temporary name
// in its own directory, synced and renamed over it only once complete, so that a reader never
// sees it half written; anything that is not a regular file is written in place.
#pragma once

#include <string>
#include <string_view>

#include <sys/stat.h>

#include "recording/errors.hpp"

namespace recording {

// Where writing an output leads, resolved before anything is written.
struct Destination {
  enum class How {
    descriptor,  // entry `descriptor` of a /proc fd directory (/dev/stdout, /dev/fd/N, /proc/PID/fd/N)
    in_place,    // a device, FIFO or socket: opened and written, never replaced
    replace,     // a regular file or a new name: written beside `target` and renamed over it
  } how = How::replace;
  std::string target;    // the path to open or to replace, symbolic links followed
  int descriptor = -1;   // How::descriptor: its number
  bool ours = false;     // How::descriptor: it is this process's own
  bool exists = false;   // How::replace: `target` exists, and `st` is its status
  struct stat st {};
};

// Where writing `path` leads: a symbolic link is followed to its final target (at most 40
// links); a directory, an empty name or one ending in '/' is refused. Throws OutputError
// "cannot write NAME: ..." with `name` as messages call the output.
Destination resolve_output(const std::string &path, const std::string &name);

// Opens a destination that is not replaced (How::descriptor or How::in_place) for writing: this
// process's own descriptor as it stands (so a shell's >> still appends; refused when open for
// reading only), anything else opened anew. `owned` says whether the caller must close it.
// Throws OutputError naming `name`.
int open_in_place(const Destination &d, const std::string &name, bool &owned);

// A mkstemp pattern beside `target` (NAME.partial-XXXXXX) whose name fits the directory's name
// limit whenever the target's does: a long name gives up the end of its stem, never part of a
// UTF-8 character.
std::string temporary_pattern(const std::string &target);

// Gives the new temporary file `fd` what the file it replaces had (`replaced`): its permission
// bits (not set-user/group-ID), its group when the user may, and under root its owner; with
// `replaced` null, the permissions a plain create gives (0666 less the umask).
void take_attributes(int fd, const struct stat *replaced);

// Syncs and closes `fd`, the temporary file `temp`, then renames it over `target`; throws
// OutputError naming `name`. `fd` is closed whatever happens; `temp` is left for the caller to
// remove on failure.
void put_in_place(int fd, const std::string &temp, const std::string &target, const std::string &name);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; throws OutputError
// naming `name`.
void write_all(int fd, std::string_view bytes, const std::string &name);

// Writes `bytes` as the whole of the output `path` by the rules above, in one go: a temporary
// file beside a regular file or new name, renamed over it once synced (removed on failure); a
// descriptor, device or FIFO written in place. Throws OutputError naming `name`.
void write_file(const std::string &path, std::string_view bytes, const std::string &name);

}  // namespace recording
