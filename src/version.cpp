// The library's version, which the build passes in as THRESH_VERSION_STRING.
#include "thresh/thresh.h"

extern "C" const char *thresh_version(void) { return THRESH_VERSION_STRING; }
