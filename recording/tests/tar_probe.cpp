// Prints the members tar_members finds in each tar file named on the command line, one JSON line
// a member ({"name":...,"offset":...,"size":...,"type":...}), or one line "error: ..." for a tar
// it refuses, and for an archive the recording find_recording picks or its refusal; for
// test_tar.py, which writes the tars with Python's tarfile.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "recording/archive.hpp"
#include "recording/tar.hpp"

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return 2;
    try {
      const auto members = recording::tar_members_of_fd(fd, static_cast<std::uint64_t>(st.st_size));
      for (const auto &m : members)
        std::printf("%s\n", nlohmann::json{{"name", m.name}, {"offset", m.offset}, {"size", m.size},
                                           {"type", std::string(1, m.type)}}
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                .c_str());
      try {
        const auto rec = recording::find_recording(members);
        std::printf("recording: %s %s\n", rec.meta.name.c_str(), rec.data.name.c_str());
      } catch (const recording::TarError &e) {
        std::printf("no recording: %s\n", e.what());
      }
    } catch (const recording::TarError &e) {
      std::printf("error: %s\n", e.what());
    }
    ::close(fd);
  }
  return 0;
}
