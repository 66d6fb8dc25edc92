// Text of many items formatted by the OpenMP team and written in the items' order: each share of
// consecutive items is formatted by one thread into a buffer of its own, then the shares are
// written out one after another, so the bytes are those one thread would write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include <omp.h>

#include "writers/output_file.hpp"

namespace detect {

class OrderedText {
 public:
  // Fewer items than this are formatted on the calling thread: a team's start costs more.
  static constexpr std::size_t kShareItems = 2048;

  // Shares per thread of the team: taken as threads come free, so a thread the machine runs
  // late holds up a small share only.
  static constexpr int kSharesPerThread = 4;
  // The most shares a write makes: the share numbers `format` is called with lie below it.
  static int most_shares() { return kSharesPerThread * omp_get_max_threads(); }

  // Writes items 0 .. n-1 to `out` in order, each formatted by `format(i, p, end, share)` into
  // at most `room` characters at p (end = p + room), returning the end of its text; `share`
  // numbers the share it is formatted in, [0, most_shares()), for state of its own: a share is
  // formatted by one thread, in order.
  template <class Format>
  void write(OutputFile &out, std::size_t n, std::size_t room, Format &&format) {
    const std::size_t shares = std::min<std::size_t>(static_cast<std::size_t>(most_shares()), n / kShareItems);
    if (shares < 2) {
      for (std::size_t i = 0; i < n; ++i) {
        char *p = out.reserve(room);
        out.commit_chars(static_cast<std::size_t>(format(i, p, p + room, 0) - p));
      }
      return;
    }
    if (shares_.size() < shares) shares_.resize(shares);
    // Shares fixed before the team starts, so their room is allocated here (where a failure may
    // throw) and a share's state is used by one thread at a time, however many threads come.
    for (std::size_t k = 0; k < shares; ++k) shares_[k].reserve((n * (k + 1) / shares - n * k / shares) * room);
    // An exception may not leave the region (it would end the process): each share keeps its
    // own, the region completes, and the first share's is thrown here on the calling thread.
    for (std::size_t k = 0; k < shares; ++k) shares_[k].error = nullptr;
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t k = 0; k < shares; ++k) {
      Share &s = shares_[k];
      try {
        char *p = s.text.get();
        for (std::size_t i = n * k / shares, end = n * (k + 1) / shares; i < end; ++i)
          p = format(i, p, p + room, static_cast<int>(k));
        s.used = static_cast<std::size_t>(p - s.text.get());
      } catch (...) {
        s.error = std::current_exception();
      }
    }
    for (std::size_t k = 0; k < shares; ++k)
      if (shares_[k].error) std::rethrow_exception(shares_[k].error);
    // Straight from the shares: a copy into the output's buffer would cost the team a pass
    // over all the text, and the descriptor copies it anyway.
    for (std::size_t k = 0; k < shares; ++k) out.write_through({shares_[k].text.get(), shares_[k].used});
  }

 private:
  struct Share {
    std::unique_ptr<char[]> text;  // uninitialised: only what is formatted is ever read
    std::size_t room = 0, used = 0;
    std::exception_ptr error;  // what formatting the share threw, if anything
    void reserve(std::size_t n) {
      if (room >= n) return;
      text.reset(new char[n]);
      room = n;
    }
  };
  std::vector<Share> shares_;
};

}  // namespace detect
