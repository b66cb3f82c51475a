#include "application/dsp/rnnoise.hpp"
#include "application/dsp/rnnoise_imports.hpp"
#include "application/dsp/standard_denoiser.hpp"
#include "application/dsp/wasm_guard.h"

#include "rnnoise01.h"

#include "voice_signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

using namespace tsn::dsp;
using namespace tsn::voice::testing;

constexpr std::size_t kFrame = 480;

const char* const kText =
    "The microphone picks up my voice while the fan keeps humming in the background. "
    "A clean voice should come through, and the noise should fade away.";

// One denoiser under test: frames of 480 samples in ±1 scale in and out, voice probabilities.
struct Processed {
    std::vector<float> out;
    std::vector<float> vad;
};
using Denoise = std::function<float(float* out, const float* in)>;

Processed process_all(const Denoise& denoise, const std::vector<float>& x) {
    Processed r;
    r.out.assign(x.size() / kFrame * kFrame, 0.0f);
    std::vector<float> in(kFrame), out(kFrame);
    for (std::size_t f = 0; f < x.size() / kFrame; ++f) {
        for (std::size_t i = 0; i < kFrame; ++i) in[i] = x[f * kFrame + i] * 32768.0f;
        r.vad.push_back(denoise(out.data(), in.data()));
        for (std::size_t i = 0; i < kFrame; ++i) r.out[f * kFrame + i] = out[i] / 32768.0f;
    }
    return r;
}

// SNR of `y` against the clean signal, after the best whole-sample lag (0..960) and a fitted gain.
double snr_db(const std::vector<float>& clean, const std::vector<float>& y) {
    const std::size_t n = std::min(clean.size(), y.size()) - 960;
    double best = -1e9;
    for (std::size_t lag = 0; lag <= 960; ++lag) {
        double sy = 0.0, yy = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sy += static_cast<double>(clean[i]) * y[i + lag];
            yy += static_cast<double>(y[i + lag]) * y[i + lag];
            ss += static_cast<double>(clean[i]) * clean[i];
        }
        if (yy == 0.0) continue;
        const double g = sy / yy;
        const double err = ss - 2 * g * sy + g * g * yy;  // Σ (s − g·y)²
        best = std::max(best, 10.0 * std::log10(ss / std::max(err, 1e-30)));
    }
    return best;
}

std::vector<float> mix_at_snr(const std::vector<float>& speech, std::vector<float> noise, double snr) {
    noise.resize(speech.size());
    const double scale = std::sqrt(energy(speech.data(), speech.size()) / energy(noise.data(), noise.size()) /
                                   std::pow(10.0, snr / 10.0));
    std::vector<float> mix(speech.size());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = speech[i] + static_cast<float>(scale * noise[i]);
    return mix;
}

class Denoisers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        speech_ = new std::vector<float>(speech_48k(*dir_, kText));
        white_ = new std::vector<float>(noise_48k(*dir_, 4.0, "whitenoise", 0.2));
        // A quiet room's floor: about -45 dBFS RMS.
        quiet_white_ = new std::vector<float>(noise_48k(*dir_, 4.0, "whitenoise", 0.01));
    }
    static void TearDownTestSuite() {
        delete speech_;
        delete white_;
        delete quiet_white_;
        delete dir_;
    }
    static TempDir* dir_;
    static std::vector<float>* speech_;
    static std::vector<float>* white_;
    static std::vector<float>* quiet_white_;
};
TempDir* Denoisers::dir_;
std::vector<float>* Denoisers::speech_;
std::vector<float>* Denoisers::white_;
std::vector<float>* Denoisers::quiet_white_;

TEST_F(Denoisers, BothReleasesAnswerFramesOf480) {
    EXPECT_EQ(rnnoise1::rnnoise_get_frame_size(), 480);
    EXPECT_EQ(rnnoise2::rnnoise_get_frame_size(), 480);
}

TEST_F(Denoisers, StandardVoiceProbabilityTellsSpeechFromNoise) {
    auto d = StandardDenoiser::create();
    ASSERT_TRUE(d);
    const Denoise f = [&](float* o, const float* i) {
        return d->process(std::span<float, kFrame>(o, kFrame), std::span<const float, kFrame>(i, kFrame));
    };
    // Voiced frames: within 20 dB of the loudest frame of the clean speech.
    const auto speech = process_all(f, *speech_);
    double loudest = 0.0;
    for (std::size_t k = 0; k < speech.vad.size(); ++k) loudest = std::max(loudest, rms(*speech_, k * kFrame, (k + 1) * kFrame));
    double sum = 0.0;
    std::size_t voiced = 0;
    for (std::size_t k = 0; k < speech.vad.size(); ++k) {
        if (rms(*speech_, k * kFrame, (k + 1) * kFrame) < 0.1 * loudest) continue;
        sum += speech.vad[k];
        ++voiced;
    }
    ASSERT_GT(voiced, 100u);
    const double speech_mean = sum / static_cast<double>(voiced);

    auto fresh = StandardDenoiser::create();
    const Denoise g = [&](float* o, const float* i) {
        return fresh->process(std::span<float, kFrame>(o, kFrame), std::span<const float, kFrame>(i, kFrame));
    };
    const auto noise = process_all(g, *quiet_white_);
    double noise_sum = 0.0;
    for (float v : noise.vad) noise_sum += v;
    const double noise_mean = noise_sum / static_cast<double>(noise.vad.size());
    std::printf("[ figures  ] standard voice probability: voiced speech %.3f (%zu frames), white noise %.3f\n",
                speech_mean, voiced, noise_mean);
    EXPECT_GE(speech_mean, 0.8);
    EXPECT_LE(noise_mean, 0.1);
}

TEST_F(Denoisers, BothImproveSpeechInNoiseAtFiveDecibels) {
    // Speech over white noise at 5 dB; SNR figures below are after fitting a gain (6.2 dB for the mix).
    const auto mix = mix_at_snr(*speech_, *white_, 5.0);
    const double before = snr_db(*speech_, mix);

    auto standard = StandardDenoiser::create();
    ASSERT_TRUE(standard);
    auto* strong = rnnoise2::rnnoise_create();
    ASSERT_NE(strong, nullptr);
    const std::pair<const char*, Denoise> cases[] = {
        {"standard (RNNoise 0.1)",
         [&](float* o, const float* i) {
             return standard->process(std::span<float, kFrame>(o, kFrame), std::span<const float, kFrame>(i, kFrame));
         }},
        {"Strong (RNNoise 0.2)", [&](float* o, const float* i) { return rnnoise2::rnnoise_process_frame(strong, o, i); }},
    };
    for (const auto& [name, denoise] : cases) {
        SCOPED_TRACE(name);
        const double after = snr_db(*speech_, process_all(denoise, mix).out);
        std::printf("[ figures  ] %s: SNR %.1f dB -> %.1f dB, improvement %.1f dB\n", name, before, after, after - before);
        EXPECT_GT(after - before, 3.0);
    }
    rnnoise2::rnnoise_destroy(strong);
}

// Gain of the clean speech inside `y` (its projection at the best lag 0..960), in dB.
double speech_level_db(const std::vector<float>& clean, const std::vector<float>& y) {
    const std::size_t n = std::min(clean.size(), y.size()) - 960;
    double best = 0.0, ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(clean[i]) * clean[i];
    for (std::size_t lag = 0; lag <= 960; ++lag) {
        double sy = 0.0;
        for (std::size_t i = 0; i < n; ++i) sy += static_cast<double>(clean[i]) * y[i + lag];
        best = std::max(best, sy / ss);
    }
    return 20.0 * std::log10(std::max(best, 1e-9));
}

// A room of six other talkers (espeak-ng voices in five languages) 5 dB under the target: Strong
// keeps the target's speech at its level and does not make it harder to hear out.
TEST_F(Denoisers, StrongKeepsTheTalkerInABabblingRoom) {
    const std::pair<const char*, const char*> talkers[] = {
        {"de", "Wir treffen uns morgen frueh am Bahnhof und fahren dann zusammen in die Stadt."},
        {"fr", "Je voudrais un cafe et un croissant, s'il vous plait, et l'addition aussi."},
        {"es", "El tren de la tarde llega tarde otra vez, y nadie sabe por que."},
        {"it", "Domani piove di nuovo, quindi porta l'ombrello quando esci di casa."},
        {"en+f3", "Did you see the match last night? The second half was unbelievable."},
        {"nl", "Het is vandaag erg druk op de weg, dus ik kom een beetje later."},
    };
    std::vector<float> babble(speech_->size(), 0.0f);
    std::size_t start = 0;
    for (const auto& [voice, text] : talkers) {
        const auto talker = speech_48k(*dir_, text, voice);
        const double scale = 1.0 / std::sqrt(energy(talker.data(), talker.size()) / talker.size());
        for (std::size_t i = 0; i < babble.size(); ++i)  // looped, each from another point
            babble[i] += static_cast<float>(scale * talker[(i + start) % talker.size()]);
        start += 16000;
    }
    const auto mix = mix_at_snr(*speech_, babble, 5.0);
    auto* strong = rnnoise2::rnnoise_create();
    ASSERT_NE(strong, nullptr);
    const auto out = process_all([&](float* o, const float* i) { return rnnoise2::rnnoise_process_frame(strong, o, i); }, mix).out;
    rnnoise2::rnnoise_destroy(strong);
    const double level = speech_level_db(*speech_, out), before = snr_db(*speech_, mix), after = snr_db(*speech_, out);
    std::printf("[ figures  ] Strong in babble at 5 dB: target speech %+.1f dB, SNR %.1f dB -> %.1f dB\n", level, before, after);
    EXPECT_GT(level, -6.0);
    EXPECT_GE(after, before);
}

// Module memories have no bounds checks but reserved pages behind them: an access there during a
// module call is that call's trap (the denoiser then passes its input through); anywhere else it
// is still the crash it always was.
TEST(WasmGuard, AnAccessFaultInsideAModuleCallIsATrap) {
    tsn_wasm_install_fault_handler();
    void* reserved = mmap(nullptr, 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    const auto touch = [](void* at) { (void)*static_cast<volatile char*>(at); };
    for (int round = 0; round < 3; ++round)  // the handler stays armed after a trap
        EXPECT_EQ(tsn_wasm_call(+[](void* at) { (void)*static_cast<volatile char*>(at); }, reserved), 1);
    EXPECT_EQ(tsn_wasm_call(+[](void*) {}, nullptr), 0);
    EXPECT_DEATH(touch(reserved), "");
    munmap(reserved, 65536);
}

// The same through the translated module itself, which reaches its memory from a base it holds
// and without bounds checks: a frame whose state or output lies past the memory's end faults in
// the reserved pages behind it, and that call ends in a trap. (The module's own stack is not
// unwound then, so the denoiser stops calling a module that trapped.)
TEST(WasmGuard, AModuleAccessPastItsMemoryIsATrap) {
    ASSERT_EQ(rnnoise1::rnnoise_get_frame_size(), 480);  // sets up the runtime and the fault handler
    struct Module {
        TSN_RNNOISE_INSTANCE(01) instance{};
        TSN_WASM_IMPORTS imports{};
        u32 state = 0, in = 0, out = 0;
        u32 call_state = 0, call_out = 0;
    };
    const auto call = [](Module& m, u32 state, u32 out) {
        m.call_state = state;
        m.call_out = out;
        return tsn_wasm_call(
            +[](void* p) {
                auto& m = *static_cast<Module*>(p);
                TSN_RNNOISE_EXPORT(01, k)(&m.instance, m.call_state, m.call_out, m.in);  // rnnoise_process_frame
            },
            &m);
    };
    const u32 past_end = 0xfffff000u;
    for (const bool bad_state : {true, false}) {
        SCOPED_TRACE(bad_state ? "state past the end" : "output past the end");
        Module m;
        m.imports.memory = &m.instance.w2c_c;
        ASSERT_EQ(tsn_wasm_call(
                      +[](void* p) {
                          auto& m = *static_cast<Module*>(p);
                          TSN_RNNOISE_INSTANTIATE(01)(&m.instance, &m.imports);
                          TSN_RNNOISE_EXPORT(01, d)(&m.instance);               // constructors
                          m.state = TSN_RNNOISE_EXPORT(01, h)(&m.instance, 0);  // rnnoise_create
                          m.in = TSN_RNNOISE_EXPORT(01, l)(&m.instance, kFrame * 4);
                          m.out = TSN_RNNOISE_EXPORT(01, l)(&m.instance, kFrame * 4);
                      },
                      &m),
                  0);
        ASSERT_NE(m.state, 0u);
        ASSERT_LT(m.instance.w2c_c.size, static_cast<u64>(past_end));
        EXPECT_EQ(call(m, m.state, m.out), 0);
        EXPECT_EQ(call(m, bad_state ? past_end : m.state, bad_state ? m.out : past_end), WASM_RT_TRAP_OOB);
        void* const data = m.instance.w2c_c.data;
        const u64 size = m.instance.w2c_c.size;
        TSN_RNNOISE_FREE(01)(&m.instance);
        tsn_wasm_release_reservation(data, size);
    }
}

// Each state is an instance of its own: interleaved use and other threads change nothing.
TEST_F(Denoisers, StatesShareNothing) {
    const std::vector<float> x(speech_->begin(), speech_->begin() + 200 * kFrame);
    const auto solo = [&](auto create, auto process, auto destroy) {
        auto* st = create();
        const auto r = process_all([&](float* o, const float* i) { return process(st, o, i); }, x);
        destroy(st);
        return r;
    };
    const auto check = [&](const char* name, auto create, auto process, auto destroy) {
        SCOPED_TRACE(name);
        const Processed reference = solo(create, process, destroy);
        // Interleaved with a second state fed noise.
        auto* a = create();
        auto* other = create();
        Processed interleaved;
        interleaved.out.resize(x.size());
        std::vector<float> in(kFrame), out(kFrame), noise_in(kFrame);
        for (std::size_t f = 0; f < x.size() / kFrame; ++f) {
            for (std::size_t i = 0; i < kFrame; ++i) {
                in[i] = x[f * kFrame + i] * 32768.0f;
                noise_in[i] = (*white_)[f * kFrame + i] * 32768.0f;
            }
            process(other, out.data(), noise_in.data());
            process(a, out.data(), in.data());
            for (std::size_t i = 0; i < kFrame; ++i) interleaved.out[f * kFrame + i] = out[i] / 32768.0f;
        }
        destroy(a);
        destroy(other);
        EXPECT_EQ(interleaved.out, reference.out);
        // Four threads at once.
        std::vector<Processed> results(4);
        std::vector<std::thread> threads;
        for (auto& r : results) threads.emplace_back([&] { r = solo(create, process, destroy); });
        for (auto& t : threads) t.join();
        for (const auto& r : results) EXPECT_EQ(r.out, reference.out);
    };
    check("RNNoise 0.1", rnnoise1::rnnoise_create, rnnoise1::rnnoise_process_frame, rnnoise1::rnnoise_destroy);
    check("RNNoise 0.2", rnnoise2::rnnoise_create, rnnoise2::rnnoise_process_frame, rnnoise2::rnnoise_destroy);
}

}  // namespace
