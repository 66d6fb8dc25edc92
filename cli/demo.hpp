// A small synthetic SigMF recording with known bursts in noise.
#pragma once

#include <string>

namespace detect {

// Writes DIR/thresh-demo.sigmf-meta and DIR/thresh-demo.sigmf-data (creating DIR) and returns
// the path of the metadata file. The bursts are recorded as annotations labelled "burst".
std::string write_demo(const std::string &dir);

inline constexpr const char *kDemoThreshold = "0.5";

}  // namespace detect
