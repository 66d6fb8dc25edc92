// What a scanner (thresh_scanner in thresh.h) holds: the team's staging and size.
#pragma once

#include <atomic>
#include <cstdlib>

#include "scan/staging.h"

struct thresh_scanner {
    thresh_impl::staging_area *staging;  // staging_count threads' staging, inside memory
    int staging_count;
    void *memory;            // what malloc returned for the staging
    std::atomic<bool> busy;  // a call is using the staging
    std::atomic<int> threads;  // the team its calls ask for; 0: the runtime's default
};

namespace thresh_impl {

// Gives the scanner, held busy by the caller, staging for a team of `team`
// when it has less; false, the staging unchanged, when memory is short.
inline bool grow_staging(thresh_scanner &scanner, int team) {
    if (team <= scanner.staging_count) return true;
    void *memory;
    staging_area *grown = allocate_staging(team, &memory);
    if (!grown) return false;
    std::free(scanner.memory);
    scanner.staging = grown;
    scanner.memory = memory;
    scanner.staging_count = team;
    return true;
}

}  // namespace thresh_impl
