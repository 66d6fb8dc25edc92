#include "dispatch.h"

namespace thresh_impl {

const kernel_set &active_kernels() { return scalar_kernels; }

}  // namespace thresh_impl
