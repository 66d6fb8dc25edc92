// What a scanner (thresh_scanner in thresh.h) holds: the team's staging and size.
#pragma once

#include <atomic>

#include "scan/staging.h"

struct thresh_scanner {
    thresh_impl::staging_area *staging;  // staging_count threads' staging, inside memory
    int staging_count;
    void *memory;            // what malloc returned for the staging
    std::atomic<bool> busy;  // a call is using the staging
    std::atomic<int> threads;  // the team its calls ask for; 0: the runtime's default
};
