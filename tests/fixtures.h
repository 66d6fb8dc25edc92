// What the C API suites share: the team sizes they run at, a fixture that sets
// the team before each test, and a scanner that frees itself.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>

#include "thresh/thresh.h"

// One thread, two (CI's cores), an odd team, and teams larger than the cores.
inline constexpr int kThreads[] = {1, 2, 3, 8, 13};

// A suite run once per team size in kThreads: each test starts on a team of GetParam() threads.
class TeamTest : public ::testing::TestWithParam<int> {
   protected:
    void SetUp() override { omp_set_num_threads(GetParam()); }
};

struct scanner_deleter {
    void operator()(thresh_scanner *s) const { thresh_scanner_free(s); }
};
using scanner_ptr = std::unique_ptr<thresh_scanner, scanner_deleter>;

// A scanner made on a team of one, the team then set to `team`: its calls have to grow its staging.
inline scanner_ptr scanner_made_for_one(int team) {
    omp_set_num_threads(1);
    scanner_ptr scanner(thresh_scanner_new());
    omp_set_num_threads(team);
    return scanner;
}
