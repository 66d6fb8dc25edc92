// SigMF names shared by the reader of recordings and the writer of detections.
#pragma once

#include <nlohmann/json.hpp>

namespace detect {

using Json = nlohmann::ordered_json;  // keeps the input's key order in what we write back

inline constexpr const char *kMetaSuffix = ".sigmf-meta";
inline constexpr const char *kDataSuffix = ".sigmf-data";

}  // namespace detect
