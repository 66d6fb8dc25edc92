/* Whether a test run can test the kernel row THRESH_ISA asks for. C and C++. */
#pragma once

#include <stdlib.h>
#include <string.h>

#include "thresh/thresh.h"

/* Exit status ctest reports as skipped (SKIP_RETURN_CODE in tests/CMakeLists.txt). */
#define THRESH_TEST_SKIPPED 77

/* The row THRESH_ISA forces when it is one of this build's rows (THRESH_TEST_ROWS,
   ",scalar,avx,...,", from the build) and the library runs another one because this
   machine lacks it; NULL otherwise. An unknown name is not one: falling back from
   it is the dispatcher's behaviour under test. */
static inline const char *unavailable_row(void) {
    const char *forced = getenv("THRESH_ISA");
    if (!forced || !*forced || strcmp(forced, thresh_isa()) == 0) return NULL;
    const char *rows = THRESH_TEST_ROWS;
    const size_t n = strlen(forced);
    for (const char *p = strstr(rows, forced); p; p = strstr(p + 1, forced))
        if (p > rows && p[-1] == ',' && p[n] == ',') return forced;
    return NULL;
}
