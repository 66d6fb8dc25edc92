// A C++ program using an installed thresh through find_package(Thresh) and the
// header-only C++ layer: both methods into one reused result, then into its
// own storage, on a quiet block with three bursts.
#include <thresh/thresh.hpp>

#include <array>
#include <cstdio>
#include <vector>

int main() {
    using thresh_cpp::block_len;
    const std::array<std::uint32_t, 3> burst = {0, 524287, block_len - 1};
    std::vector<thresh_cpp::sample> samples(block_len, {0.25f, 0.f});
    for (std::size_t b = 0; b < burst.size(); ++b) samples[burst[b]] = {0.25f, -3.f - float(b)};
    const auto block = thresh_cpp::whole_block(samples);

    auto check = [&](const thresh_cpp::kept_samples &h) {
        bool ok = h.size() == burst.size() && h.values.size() == burst.size();
        for (std::size_t i = 0; ok && i < h.size(); ++i)
            ok = h.indices[i] == burst[i] && h.values[i] == samples[burst[i]];
        return ok;
    };

    bool ok = true;
    thresh_cpp::result out;
    for (auto how : {thresh_cpp::method::two_pass, thresh_cpp::method::staged}) {
        ok = ok && check(thresh_cpp::detect(block, 1.f, out, how));
        ok = ok && check(out.view()) && out.size() == burst.size();
    }
    std::vector<thresh_cpp::sample> values(block_len);
    std::vector<std::uint32_t> indices(block_len);
    ok = ok && check(thresh_cpp::detect(block, 1.f, thresh_cpp::whole_block(values),
                                        thresh_cpp::whole_block(indices)));
    std::printf("c++ consumer: thresh %s on %s: %s\n", thresh_version(), thresh_isa(),
                ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
