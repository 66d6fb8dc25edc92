// SigMF names shared by the reader of recordings and the writer of detections: the recording
// layer's.
#pragma once

#include "recording/names.hpp"
#include "recording/recording.hpp"

namespace detect {

using recording::Json;  // keeps the input's key order in what we write back
using recording::kDataSuffix;
using recording::kMetaSuffix;

}  // namespace detect
