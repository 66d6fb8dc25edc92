// The one place that chooses which kernel row the library runs.
#pragma once

#include <span>

#include "kernels.h"

namespace thresh_impl {

// The row every exported kernel and driver uses in this process: the best one
// the CPU and the operating system support, or the one THRESH_ISA names.
const kernel_row &active_row();

// Makes `row` (one of supported_rows(), or nullptr for the process's own
// choice) the active row. For benchmarks that compare rows in one process;
// never call it while a driver runs.
void force_row(const kernel_row *row);

// Every row this machine can run, best first (for tests and benchmarks).
std::span<const kernel_row *const> supported_rows();

// Every row this build contains, best first, whether or not this machine can
// run it (so tests can report the others as skipped).
std::span<const kernel_row *const> built_rows();

}  // namespace thresh_impl
