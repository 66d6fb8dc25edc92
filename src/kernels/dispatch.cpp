#include "dispatch.h"

#include "thresh/thresh.h"

namespace thresh_impl {

const kernel_set &active_kernels() { return scalar_kernels; }

}  // namespace thresh_impl

extern "C" const char *thresh_isa(void) { return thresh_impl::active_kernels().name; }
