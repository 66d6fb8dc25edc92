// SigMF collections (.sigmf-collection): a list of recordings, never samples. The tools read
// recordings one at a time, so a collection is answered with the recordings to give instead.
#pragma once

#include <string>

#include "recording/errors.hpp"

namespace recording {

// The one-line InputError for the collection at `path`: it is not read as a recording, and the
// metadata files its core:streams name (NAME.sigmf-meta beside it), up to ten, are listed to
// give instead; or what is wrong with it when it cannot be read or lists none.
InputError collection_refusal(const std::string &path);

}  // namespace recording
