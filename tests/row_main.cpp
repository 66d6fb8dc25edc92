// main() of the C++ tests. A suite run with THRESH_ISA naming a row this
// machine lacks would test the fallback row and pass: report it skipped instead.
#include <gtest/gtest.h>

#include <cstdio>

#include "row_guard.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (const char *row = unavailable_row()) {
        std::printf("[  SKIPPED ] all tests: THRESH_ISA=%s is a row this machine cannot run (it runs %s)\n", row,
                    thresh_isa());
        return THRESH_TEST_SKIPPED;
    }
    return RUN_ALL_TESTS();
}
