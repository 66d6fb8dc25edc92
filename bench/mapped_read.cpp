// A parallel read of a file from the page cache: mapped, and every 64-bit word of it summed by the
// OpenMP team, so that the pages are faulted in and read by the team as a scan reads them.
// Usage: mapped_read FILE   (prints the sum, and GB/s on standard error; the team: OMP_NUM_THREADS)
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 8) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  const std::size_t bytes = static_cast<std::size_t>(st.st_size);
  void *map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "%s: cannot map %s\n", argv[0], argv[1]);
    return 1;
  }
  const auto *words = static_cast<const std::uint64_t *>(map);
  const std::size_t n = bytes / 8;
  std::uint64_t sum = 0;
#pragma omp parallel for reduction(+ : sum) schedule(static, 1 << 17)
  for (std::size_t i = 0; i < n; ++i) sum += words[i];
  ::munmap(map, bytes);
  ::close(fd);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  std::fprintf(stderr, "%.2f GB/s\n", static_cast<double>(bytes) / s / 1e9);
  return 0;
}
