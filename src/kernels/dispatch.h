// The one place that chooses which kernel row the library runs.
#pragma once

#include <span>

#include "kernels.h"

namespace thresh_impl {

// The row every exported kernel and driver uses in this process: the best one
// the CPU and the operating system support, or the one THRESH_ISA names.
const kernel_set &active_kernels();

// Makes `row` (one of supported_kernels(), or nullptr for the process's own
// choice) the active row. For benchmarks that compare rows in one process;
// never call it while a driver runs.
void force_kernels(const kernel_set *row);

// Every row this machine can run, best first (for tests and benchmarks).
std::span<const kernel_set *const> supported_kernels();

}  // namespace thresh_impl
