// Our DeepFilterNet3 runtime against the golden data of an independent reference: the clip fed
// frame by frame must give its features, every network output, the stage sequence and the
// enhanced output, for three sets of thresholds and with each set of kernels.
#include "application/dsp/deep_filter_net.hpp"
#include "golden_clip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tsn {
namespace {

namespace fs = std::filesystem;
using dsp::DeepFilterNet3;
using dsp::DeepFilterStage;
using dsp::DeepFilterTaps;
using noise_test::golden_dir;
using noise_test::read_wav;

// Hops in the padded clip. It is also the stride between channels in the [1, C, T, F] reference
// tensors, so it must agree with their time axis.
constexpr int kFrames = 303;
constexpr int kC = dsp::kDfnChannels;

// Suggested by the reference for a float32 runtime (golden/README.md).
constexpr float kFeatureTolerance = 1e-5f;
constexpr float kNetworkTolerance = 1e-4f;
constexpr float kLsnrTolerance = 1e-3f;
// Serves both the spectrum bins and the output samples.
constexpr float kSampleTolerance = 1e-5f;

// A file that cannot be opened gives an empty vector, which read_npy then reports.
std::vector<char> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A little-endian float32 or int8 .npy in C order, as numpy writes it.
struct Npy {
    std::vector<std::size_t> shape;
    // At most one of the two value vectors is filled, by the type in the header; after a failed
    // read both are empty.
    std::vector<float> f32;
    std::vector<std::int8_t> i8;
};

// Problems are recorded as test failures, not thrown, so a caller that indexes the values should
// check their size first.
Npy read_npy(const fs::path& path) {
    const std::vector<char> b = slurp(path);
    Npy n;
    if (b.size() < 10 || std::memcmp(b.data(), "\x93NUMPY", 6) != 0) {
        ADD_FAILURE() << path << " is not a .npy file";
        return n;
    }
    const int major = static_cast<unsigned char>(b[6]);
    // The unsigned casts keep bytes above 0x7F from extending their sign into the length: 0x76
    // 0x00 reads as 118.
    std::size_t header_len = static_cast<unsigned char>(b[8]) | static_cast<std::size_t>(static_cast<unsigned char>(b[9])) << 8;
    std::size_t start = 10;
    // From format version 2 the length takes four bytes, which moves the header text from offset
    // 10 to 12.
    if (major >= 2) {
        header_len |= static_cast<std::size_t>(static_cast<unsigned char>(b[10])) << 16 |
                      static_cast<std::size_t>(static_cast<unsigned char>(b[11])) << 24;
        start = 12;
    }
    const std::string header(b.data() + start, header_len);
    const std::size_t open = header.find('(', header.find("'shape'"));
    const std::size_t close = header.find(')', open);
    std::size_t count = 1;
    // "(303, 32)" gives the items "303" and " 32", so shape is {303, 32} and count 9696. For
    // "(303,)" p reaches close after one item, and "()" never enters the loop, which leaves count
    // at 1 for a scalar.
    for (std::size_t p = open + 1; p < close;) {
        const std::size_t end = std::min(header.find(',', p), close);
        const std::string item = header.substr(p, end - p);
        if (item.find_first_of("0123456789") != std::string::npos) {
            n.shape.push_back(std::stoul(item));
            count *= n.shape.back();
        }
        p = end + 1;
    }
    // The offsets computed by the comparisons hold for C order only.
    EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << path;
    const char* data = b.data() + start + header_len;
    const std::size_t bytes = b.size() - start - header_len;
    // The byte count must match the shape exactly, so a truncated file fails here and not as wrong
    // values later.
    if (header.find("'<f4'") != std::string::npos && bytes == count * 4) {
        n.f32.resize(count);
        std::memcpy(n.f32.data(), data, bytes);
    } else if (header.find("'|i1'") != std::string::npos && bytes == count) {
        n.i8.assign(data, data + count);
    } else {
        ADD_FAILURE() << path << ": unexpected type or size in " << header;
    }
    return n;
}

// Largest difference between what the runtime gave and the reference, with where it was.
struct Worst {
    // With no difference at all the error stays 0 and the frame -1.
    float error = 0.0f;
    int frame = -1;
    void see(float ours, float theirs, int t) {
        const float e = std::abs(ours - theirs);
        if (!(e <= error)) {  // NaN counts as worst
            // Infinity stands in for NaN because later finite differences then compare as smaller
            // and cannot replace it. A stored NaN would fail the next comparison and be
            // overwritten by an ordinary value.
            error = std::isnan(e) ? INFINITY : e;
            frame = t;
        }
    }
};

// A channel-major reference tensor [1, C, T, F] against our [F][C] map of step t.
void compare_map(Worst& w, const Npy& ref, const float* ours, int frequencies, int t) {
    // With 32 frequencies, channel 2 at step 5 and frequency 7 is element (2 * 303 + 5) * 32 + 7 =
    // 19559 of the reference, and element 7 * kC + 2 of ours.
    for (int c = 0; c < kC; ++c)
        for (int f = 0; f < frequencies; ++f)
            w.see(ours[f * kC + c], ref.f32[(static_cast<std::size_t>(c) * kFrames + t) * frequencies + f], t);
}

// For tensors with one row of n values per step: with n = 32, step 3 starts at element 96.
void compare_row(Worst& w, const Npy& ref, const float* ours, int n, int t) {
    for (int i = 0; i < n; ++i) w.see(ours[i], ref.f32[static_cast<std::size_t>(t) * n + i], t);
}

class DeepFilterGolden : public ::testing::Test {
protected:
    void SetUp() override {
        const auto files = dsp::built_in_deep_filter_files();
        if (!files) GTEST_SKIP() << "this build has no DeepFilterNet3 weights (TSN_DEEPFILTER_MODEL_DIR)";
        // The input file stands for the whole folder: without it the test is skipped, but any
        // other missing file is a failure from read_npy.
        if (golden_dir().empty() || !fs::exists(golden_dir() / "input_padded.npy"))
            GTEST_SKIP() << "the DeepFilterNet3 folder of this build has no golden data";
        auto model = dsp::load_deep_filter_model(*files);
        ASSERT_TRUE(model) << model.error();
        model_ = *model;
    }

    // The reference stays valid while further files load, because inserting into a std::map does
    // not move its elements; the test relies on this for the tensors it holds through the frame
    // loop.
    const Npy& npy(const std::string& name) {
        auto it = cache().find(name);
        if (it == cache().end()) it = cache().emplace(name, read_npy(golden_dir() / (name + ".npy"))).first;
        return it->second;
    }
    // Static, so each file is read once for all kernels and thresholds. A failed read is kept as
    // well and reported once.
    static std::map<std::string, Npy>& cache() {
        static std::map<std::string, Npy> c;
        return c;
    }

    std::shared_ptr<const dsp::DeepFilterModel> model_;
};

// Each pair of kernels and thresholds gets a new net, so no state passes between them. The taps
// are read right after each step, the largest difference is collected per tensor name, and the
// tolerances are applied once at the end, giving one message per tensor instead of one per value.
TEST_F(DeepFilterGolden, TheClipGivesTheReferenceTensorsStagesAndOutput) {
    struct Case {
        float erb_max, filter_max;
        const char* stages;  // empty: every frame takes both decoders
        const char* m;
        const char* coefs;
        // Stem of two files: the spectrum adds "_spec" and the samples add ".wav".
        const char* output;
    };
    const Case cases[] = {
        {35.0f, 35.0f, "", "erb_dec_m", "df_dec_coefs", "enhanced_all_stages"},
        {30.0f, 30.0f, "stages_thr-15_30_30", "gated_thr-15_30_30_erb_dec_m", "gated_thr-15_30_30_df_dec_coefs",
         "enhanced_thr-15_30_30"},
        {30.0f, 20.0f, "stages_thr-15_30_20", "gated_erb_dec_m", "gated_df_dec_coefs", "enhanced_thr-15_30_20"},
    };
    const Npy& input = npy("input_padded");
    // The subspans below do not check their range, so the size has to be right before the loop.
    ASSERT_EQ(input.f32.size(), static_cast<std::size_t>(kFrames) * dsp::kDfnHop);

    std::vector<dsp::kernels::Isa> isas{dsp::kernels::Isa::Generic};
    if (dsp::kernels::best_isa() != dsp::kernels::Isa::Generic) isas.push_back(dsp::kernels::best_isa());
    for (const dsp::kernels::Isa isa : isas)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(dsp::kernels::isa_name(isa)) + " kernels, thresholds -15/" + std::to_string(int(c.erb_max)) +
                         "/" + std::to_string(int(c.filter_max)));
            dsp::DeepFilterParams params;
            params.erb_max_threshold_db = c.erb_max;
            params.filter_max_threshold_db = c.filter_max;
            auto net = DeepFilterNet3::create(model_, params, isa);
            ASSERT_TRUE(net) << net.error();
            // Without this a net that fell back to other kernels would pass under the wrong name.
            ASSERT_EQ((*net)->isa(), isa);

            std::map<std::string, Worst> worst;
            std::vector<float> output(input.f32.size());
            std::vector<int> stages;
            const Npy& m_ref = npy(c.m);
            const Npy& coefs_ref = npy(c.coefs);
            const Npy& spec_ref = npy(std::string(c.output) + "_spec");
            for (int t = 0; t < kFrames; ++t) {
                const std::size_t at = static_cast<std::size_t>(t) * dsp::kDfnHop;
                auto lsnr = (*net)->process(std::span(input.f32).subspan(at, dsp::kDfnHop),
                                            std::span(output).subspan(at, dsp::kDfnHop));
                ASSERT_TRUE(lsnr) << lsnr.error();
                // The stage is dereferenced next, and the references have a row for each step.
                ASSERT_TRUE((*net)->stage()) << "step " << t << " was skipped as silence";
                const DeepFilterStage stage = *(*net)->stage();
                stages.push_back(static_cast<int>(stage));
                const DeepFilterTaps& k = (*net)->taps();
                EXPECT_EQ(*lsnr, k.lsnr);

                compare_row(worst["feat_erb"], npy("feat_erb"), k.feat_erb.data(), 32, t);
                // The two planes lie one after the other: plane 1, step 0, frequency 0 is element
                // 303 * 96 = 29088 of the reference and element 96 of ours.
                for (int plane = 0; plane < 2; ++plane)
                    for (int f = 0; f < 96; ++f)
                        worst["feat_spec"].see(k.feat_spec[plane * 96 + f],
                                               npy("feat_spec").f32[(static_cast<std::size_t>(plane) * kFrames + t) * 96 + f], t);
                compare_map(worst["e0"], npy("enc_e0"), k.e0.data(), 32, t);
                compare_map(worst["e1"], npy("enc_e1"), k.e1.data(), 16, t);
                compare_map(worst["e2"], npy("enc_e2"), k.e2.data(), 8, t);
                compare_map(worst["e3"], npy("enc_e3"), k.e3.data(), 8, t);
                compare_map(worst["c0"], npy("enc_c0"), k.c0.data(), 96, t);
                compare_row(worst["emb"], npy("enc_emb"), k.emb.data(), 512, t);
                worst["lsnr"].see(k.lsnr, npy("enc_lsnr").f32[t], t);
                // The mask is compared only at steps whose stage runs its decoder; the same goes
                // for the coefficients below.
                if (stage == DeepFilterStage::ErbOnly || stage == DeepFilterStage::ErbAndDeepFilter)
                    compare_row(worst["m"], m_ref, k.m.data(), 32, t);
                if (stage == DeepFilterStage::ErbAndDeepFilter) {
                    compare_row(worst["coefs"], coefs_ref, k.coefs.data(), 960, t);
                    // The alpha reference is used only where every step takes both decoders, so
                    // the gated cases never create this entry.
                    if (!*c.stages) worst["alpha"].see(k.alpha, npy("df_dec_235").f32[t], t);
                }
                for (int b = 0; b < dsp::kDfnBins; ++b) {
                    // Real and imaginary parts alternate: bin 3 of step 0 is at elements 6 and 7.
                    const std::size_t r = (static_cast<std::size_t>(t) * dsp::kDfnBins + b) * 2;
                    worst["spectrum"].see(k.spectrum[b].real(), spec_ref.f32[r], t);
                    worst["spectrum"].see(k.spectrum[b].imag(), spec_ref.f32[r + 1], t);
                }
            }

            if (*c.stages) {
                const Npy& s = npy(c.stages);
                // Comparing whole vectors also catches a stages file of another length.
                EXPECT_EQ(stages, std::vector<int>(s.i8.begin(), s.i8.end()));
            } else {
                EXPECT_EQ(stages, std::vector<int>(kFrames, 3));
            }
            // The reference output is what a stream emits, 3 frames behind the input, cut to the
            // clip's length: the flush frames fed after the clip are not in it.
            const std::vector<float> expected = read_wav(golden_dir() / (std::string(c.output) + ".wav"));
            ASSERT_EQ(expected.size(), output.size() - dsp::kDfnDelayFrames * dsp::kDfnHop);
            // No offset is applied, since both signals are equally late. Our last three hops have
            // no counterpart and are left out.
            for (std::size_t i = 0; i < expected.size(); ++i)
                worst["output"].see(output[i], expected[i], static_cast<int>(i / dsp::kDfnHop));

            const std::map<std::string, float> tolerance = {
                {"feat_erb", kFeatureTolerance}, {"feat_spec", kFeatureTolerance}, {"e0", kNetworkTolerance},
                {"e1", kNetworkTolerance},       {"e2", kNetworkTolerance},        {"e3", kNetworkTolerance},
                {"c0", kNetworkTolerance},       {"emb", kNetworkTolerance},       {"lsnr", kLsnrTolerance},
                {"m", kNetworkTolerance},        {"coefs", kNetworkTolerance},     {"alpha", kNetworkTolerance},
                {"spectrum", kSampleTolerance},  {"output", kSampleTolerance}};
            // A tensor that was never compared would otherwise pass unnoticed, such as the
            // coefficients if no step took the deep filter. Of the 14 entries, the gated cases
            // lack alpha.
            EXPECT_EQ(worst.size(), *c.stages ? tolerance.size() - 1 : tolerance.size());
            for (const auto& [name, w] : worst) {
                EXPECT_LE(w.error, tolerance.at(name)) << name << " differs most at step " << w.frame;
                // Printed on success too, which shows how much margin is left.
                std::printf("  %-9s max abs %.3g (step %d)\n", name.c_str(), static_cast<double>(w.error), w.frame);
            }
        }
}

}  // namespace
}  // namespace tsn
