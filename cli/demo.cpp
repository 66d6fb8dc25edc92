#include "demo.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <vector>

#include "common.hpp"
#include "writers/output_file.hpp"
#include "writers/sigmf_writer.hpp"

namespace detect {

namespace {

// A fixed generator, so that every build writes the same recording.
struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545f4914f6cdd1dull;
  }
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53; }  // (0, 1)
};

struct Burst {
  std::uint64_t start, count;
  double freq;  // cycles per sample
};

}  // namespace

std::string write_demo(const std::string &dir) {
  // One and a half blocks, so one burst straddles the block boundary and the last block is short.
  constexpr std::uint64_t kSamples = kBlockSamples + kBlockSamples / 2;
  const Burst bursts[] = {{100000, 2000, 0.01},
                          {600000, 500, -0.05},
                          {kBlockSamples - 700, 1500, 0.002},
                          {1400000, 3000, 0.125}};
  // Noise of 0.05 rms per component: reaching the 0.5 threshold takes a ten-sigma excursion,
  // so no noise sample is kept; the unit-amplitude bursts stay far above it.
  constexpr double kSigma = 0.05;

  std::vector<float> data(2 * kSamples);
  Rng rng;
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    double r = kSigma * std::sqrt(-2.0 * std::log(rng.uniform()));
    double a = 2.0 * std::numbers::pi * rng.uniform();
    data[2 * i] = static_cast<float>(r * std::cos(a));
    data[2 * i + 1] = static_cast<float>(r * std::sin(a));
  }
  recording::Annotations annotations;  // in order of start, as the writer takes them
  for (const Burst &b : bursts) {
    for (std::uint64_t k = 0; k < b.count; ++k) {
      double phase = 2.0 * std::numbers::pi * b.freq * static_cast<double>(k);
      data[2 * (b.start + k)] += static_cast<float>(std::cos(phase));
      data[2 * (b.start + k) + 1] += static_cast<float>(std::sin(phase));
    }
    Json a = Json::object();
    a["core:sample_start"] = b.start;
    a["core:sample_count"] = b.count;
    a["core:label"] = "burst";
    a["core:generator"] = "thresh-detect demo";
    const std::string text = a.dump();
    annotations.items.push_back({b.start, b.count, annotations.text.size(), annotations.text.size() + text.size()});
    annotations.text += text;
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw OutputError("cannot create " + dir + ": " + ec.message());
  std::string base = (std::filesystem::path(dir) / "thresh-demo").string();

  {
    OutputFile out(base + kDataSuffix);
    out.write({reinterpret_cast<const char *>(data.data()), data.size() * sizeof(float)});
    out.commit();
  }
  Json global = raw_global(THRESH_DATATYPE_CF32_LE);
  global["core:sample_rate"] = 1e6;
  global["core:description"] =
      "thresh-detect demo: four unit-amplitude tone bursts in complex Gaussian noise of 0.05 rms "
      "per component; detect them with --threshold " + std::string(kDemoThreshold);
  const std::vector<std::string_view> captures{R"({"core:sample_start": 0})"};
  OutputFile out(base + kMetaSuffix);
  const recording::CaptureTable no_times;  // the demo writes its own annotations only
  SigmfWriter(out, global, captures, annotations, "", "", "", no_times).finish();
  out.commit();
  return base + kMetaSuffix;
}

}  // namespace detect
