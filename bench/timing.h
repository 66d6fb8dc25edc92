// Timing for the benchmarks that run without Google Benchmark.
#pragma once

#include <chrono>

namespace bench {

// The wall seconds of call(), on the steady clock.
double seconds_of(auto &&call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
