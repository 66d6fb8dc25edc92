// The one place that chooses which kernel row the library runs.
#pragma once

#include "kernels.h"

namespace thresh_impl {

// The row every exported kernel and driver uses in this process.
const kernel_set &active_kernels();

}  // namespace thresh_impl
