/*
 * Builds the shared model and runs it on a stream of audio frames. read_dpdfnet_config takes sizes
 * and starting values from the model's metadata, checks them, then fixes the input shapes and
 * optimises the model into a plan; init_dpdfnet_model keeps that one result for the process. Each
 * denoiser has its own run state, recurrent state and overlap buffers over the shared plan.
 * process() windows, transforms, runs the model, transforms back, windows again and overlap-adds.
 * It carries state_, analysis_ and overlap_ into the next call, so frames must come in order, one
 * call at a time.
 */
#include "application/dsp/dpdfnet.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace tsn::dsp {
namespace {

template <class T>
records::Result<T> fail(std::string text) {
    return records::Result<T>::failure(std::move(text));
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // Both positions are inclusive, hence the + 1: " 960\n" has first 1 and last 3, which gives
    // three characters.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A decimal unsigned integer with one optional leading "+"; the parser's reason otherwise.
records::Result<std::uint64_t> parse_count(std::string_view s) {
    if (s.empty()) return fail<std::uint64_t>("cannot parse integer from empty string");
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return fail<std::uint64_t>("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fail<std::uint64_t>("invalid digit found in string");
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a further digit
        // 5 just fits the 64-bit maximum, while 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return fail<std::uint64_t>("number too large to fit in target type");
        v = v * 10 + digit;
    }
    return v;
}

records::Result<float> parse_float(std::string_view s) {
    if (s.empty()) return fail<float>("cannot parse float from empty string");
    std::string_view digits = s;
    // from_chars takes no leading "+", so it is removed here; the sign check after it keeps "+-1"
    // from being read as -1.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '+' || digits.front() == '-') return fail<float>("invalid float literal");
    }
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Requires the whole text to be consumed, so "1.5x" fails; an out-of-range number passes on to
    // the step below.
    if (end != digits.data() + digits.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range))
        return fail<float>("invalid float literal");
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range: the nearest float, as a rounding parser gives (infinity or 0).
        const std::string copy(digits);
        // from_chars leaves v unchanged when out of range, so the text is parsed again; strtod
        // needs the terminating null that a string_view does not promise.
        v = static_cast<float>(std::strtod(copy.c_str(), nullptr));
    }
    return v;
}

records::Result<std::shared_ptr<const DpdfnetModel>> fail_model(std::string text) {
    return fail<std::shared_ptr<const DpdfnetModel>>(std::move(text));
}

}  // namespace

std::span<const std::uint8_t> dpdfnet_model_bytes() { return {}; }

records::Result<std::string> metadata_text(const inference::Model& model, std::string_view key) {
    std::string name(kMetadataPrefix);
    name += key;
    auto property = model.property(name);
    if (!property) return fail<std::string>("no " + std::string(key) + " in the model");
    // The property is itself a result, so an engine error about its type passes through here
    // unchanged.
    return std::move(*property);
}

records::Result<std::uint64_t> metadata_count(const inference::Model& model, std::string_view key) {
    auto text = metadata_text(model, key);
    if (!text) return fail<std::uint64_t>(text.error());
    auto count = parse_count(trim(*text));
    if (!count) return fail<std::uint64_t>(std::string(key) + ": " + count.error());
    return *count;
}

records::Result<std::vector<float>> metadata_floats(const inference::Model& model, std::string_view key) {
    auto text = metadata_text(model, key);
    if (!text) return fail<std::vector<float>>(text.error());
    std::vector<float> values;
    std::string_view rest = *text;
    // Splits at commas: "1, 2" gives two values. Without a comma left, substr takes the whole rest
    // and the loop ends after it. An empty piece, as in "1," or an empty text, fails in
    // parse_float instead of being skipped.
    for (;;) {
        const auto comma = rest.find(',');
        auto v = parse_float(trim(rest.substr(0, comma)));
        if (!v) return fail<std::vector<float>>(std::string(key) + ": " + v.error());
        values.push_back(*v);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return values;
}

// The metadata comes first because state_size sets the shape of input 1, and both shapes must be
// declared before optimize(). A metadata or engine error returns its own text, while values that
// disagree return kDpdfnetWrongModel.
records::Result<std::shared_ptr<const DpdfnetModel>> read_dpdfnet_config(inference::InferenceEngine& engine,
                                                                          std::span<const std::uint8_t> bytes) {
    auto read = engine.read_onnx(bytes);
    if (!read) return fail_model(read.error());
    inference::Model& model = **read;

    auto state_size = metadata_count(model, "state_size");
    if (!state_size) return fail_model(state_size.error());
    auto erb_init = metadata_floats(model, "erb_norm_init");
    if (!erb_init) return fail_model(erb_init.error());
    auto spec_init = metadata_floats(model, "spec_norm_init");
    if (!spec_init) return fail_model(spec_init.error());
    auto erb_size = metadata_count(model, "erb_norm_state_size");
    if (!erb_size) return fail_model(erb_size.error());
    if (*erb_size != erb_init->size()) return fail_model(kDpdfnetWrongModel);
    auto spec_size = metadata_count(model, "spec_norm_state_size");
    if (!spec_size) return fail_model(spec_size.error());
    // Keeps the two copies into initial_state within bounds. The sizes already equal the lengths
    // of the lists held in memory, so their sum cannot wrap.
    if (*spec_size != spec_init->size() || *state_size < *erb_size + *spec_size) return fail_model(kDpdfnetWrongModel);
    auto n_fft = metadata_count(model, "n_fft");
    if (!n_fft) return fail_model(n_fft.error());
    // The transform length and hop are compile-time array sizes in the denoiser, so a model with
    // other values cannot be run by it.
    if (*n_fft != kDpdfnetFft) return fail_model(kDpdfnetWrongModel);
    auto hop = metadata_count(model, "hop_length");
    if (!hop) return fail_model(hop.error());
    if (*hop != kDpdfnetHop) return fail_model(kDpdfnetWrongModel);

    auto built = std::make_shared<DpdfnetModel>();
    built->initial_state.assign(static_cast<std::size_t>(*state_size), 0.0f);
    std::copy(erb_init->begin(), erb_init->end(), built->initial_state.begin());
    std::copy(spec_init->begin(), spec_init->end(), built->initial_state.begin() + static_cast<std::ptrdiff_t>(erb_init->size()));

    if (auto e = model.declare_input(0, inference::ElementType::F32, {1, 1, static_cast<std::int64_t>(kDpdfnetBins), 2}))
        return fail_model(*e);
    if (auto e = model.declare_input(1, inference::ElementType::F32, {static_cast<std::int64_t>(*state_size)}))
        return fail_model(*e);
    if (auto e = model.optimize()) return fail_model(*e);
    auto plan = model.into_plan();
    if (!plan) return fail_model(plan.error());
    built->plan = std::move(*plan);
    return std::shared_ptr<const DpdfnetModel>(std::move(built));
}

const records::Result<std::shared_ptr<const DpdfnetModel>>& init_dpdfnet_model() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait. The returned reference stays valid until the program ends.
    static const auto slot = read_dpdfnet_config(inference::inference_engine(), dpdfnet_model_bytes());
    return slot;
}

inference::Tensor dpdfnet_initial_state(const DpdfnetModel& model) {
    // Copies the starting values, so a run can consume the tensor while the shared model stays
    // unchanged.
    return {inference::ElementType::F32, {static_cast<std::int64_t>(model.initial_state.size())}, model.initial_state};
}

// Owns both transform plans. They start as null so that the destructor also works when create()
// stops after a failed allocation; freeing null does nothing.
struct DpdfnetDenoiser::Transforms {
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;
    ~Transforms() {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
};

// Defined here because destroying transforms_ needs the complete Transforms type, which the header
// only declares.
DpdfnetDenoiser::~DpdfnetDenoiser() = default;

// `model` and its plan must not be null, as both are used without a test. On failure the partly
// built denoiser is released by its unique_ptr.
records::Result<std::unique_ptr<DpdfnetDenoiser>> DpdfnetDenoiser::create(std::shared_ptr<const DpdfnetModel> model) {
    using R = records::Result<std::unique_ptr<DpdfnetDenoiser>>;
    auto run_state = model->plan->new_run_state();
    if (!run_state) return R::failure(run_state.error());

    std::unique_ptr<DpdfnetDenoiser> d(new DpdfnetDenoiser());
    d->transforms_ = std::make_unique<Transforms>();
    d->transforms_->forward = kiss_fftr_alloc(static_cast<int>(kDpdfnetFft), 0, nullptr, nullptr);
    d->transforms_->inverse = kiss_fftr_alloc(static_cast<int>(kDpdfnetFft), 1, nullptr, nullptr);
    if (!d->transforms_->forward || !d->transforms_->inverse) return R::failure("the transforms could not be planned");
    // The window is applied before the forward and after the inverse transform, so its square must
    // sum to 1 across the overlap. Moving i by 480 turns the inner sine into a cosine, which gives
    // window[i]² + window[i + 480]² = 1. Near i = 240, s² is about 0.5 and the window about 0.71,
    // so each half contributes about 0.5.
    for (std::size_t i = 0; i < kDpdfnetFft; ++i) {
        const double s = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(kDpdfnetFft));
        d->window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
    }
    d->run_state_ = std::move(*run_state);
    d->state_ = dpdfnet_initial_state(*model);
    // Moved last, because the initial state above is still read through `model`.
    d->model_ = std::move(model);
    return d;
}

void DpdfnetDenoiser::process(std::span<const float, kModelFrameSize> input, std::span<float, kModelFrameSize> output) {
    static_assert(kModelFrameSize == kDpdfnetHop);
    // analysis_ holds the previous hop and then the new one. The input is fully copied before any
    // output is written, so both spans may name the same buffer.
    std::copy(analysis_.begin() + kDpdfnetHop, analysis_.end(), analysis_.begin());
    std::copy(input.begin(), input.end(), analysis_.begin() + kDpdfnetHop);
    for (std::size_t i = 0; i < kDpdfnetFft; ++i) transform_input_[i] = analysis_[i] * window_[i];

    // Views the interleaved floats as complex bins without a copy. `bins` and spectrum_ are the
    // same memory, so what is written to spectrum_ below is what the inverse transform reads.
    auto* bins = reinterpret_cast<kiss_fft_cpx*>(spectrum_.data());
    kiss_fftr(transforms_->forward, transform_input_.data(), bins);

    std::vector<inference::Tensor> inputs;
    inputs.reserve(2);
    inputs.push_back({inference::ElementType::F32, {1, 1, static_cast<std::int64_t>(kDpdfnetBins), 2},
                      std::vector<float>(spectrum_.begin(), spectrum_.end())});
    // Leaves state_ moved-from, so both branches after the run must fill it again before the next
    // call.
    inputs.push_back(std::move(state_));
    auto outputs = run_state_->run(std::move(inputs));

    const inference::Tensor* enhanced = nullptr;
    if (outputs && outputs->size() == 2) {
        state_ = std::move((*outputs)[1]);
        // Points into `outputs`, which must therefore live until the spectrum has been copied.
        enhanced = &(*outputs)[0];
    } else {
        state_ = dpdfnet_initial_state(*model_);
    }
    if (enhanced && enhanced->type == inference::ElementType::F32 && enhanced->values.size() == spectrum_.size())
        std::copy(enhanced->values.begin(), enhanced->values.end(), spectrum_.begin());
    else
        spectrum_.fill(0.0f);
    if (!std::all_of(spectrum_.begin(), spectrum_.end(), [](float x) { return std::isfinite(x); })) spectrum_.fill(0.0f);

    // The spectrum of a real signal has no imaginary part at its first and last bin, but the
    // model's answer may have one. The last bin's is at index 2 × 480 + 1 = 961, the end of the
    // array.
    spectrum_[1] = 0.0f;                     // imaginary part of bin 0
    spectrum_[2 * (kDpdfnetBins - 1) + 1] = 0.0f;  // and of bin 480
    kiss_fftri(transforms_->inverse, bins, inverse_.data());

    // The forward and inverse transforms together multiply the signal by 960, which this factor
    // undoes.
    constexpr float kScale = 1.0f / static_cast<float>(kDpdfnetFft);
    for (std::size_t i = 0; i < kDpdfnetHop; ++i) {
        // The first half completes the tail saved by the previous call; the second half is saved
        // for the next one. The output must be formed before overlap_[i] is overwritten.
        output[i] = overlap_[i] + inverse_[i] * kScale * window_[i];
        overlap_[i] = inverse_[kDpdfnetHop + i] * kScale * window_[kDpdfnetHop + i];
    }
}

records::Result<std::unique_ptr<DpdfnetDenoiser>> create_model_denoiser(std::uint32_t /*limit_on*/, float /*limit_db*/) {
    const auto& model = init_dpdfnet_model();
    if (!model) return records::Result<std::unique_ptr<DpdfnetDenoiser>>::failure(model.error());
    // Copies the shared pointer, so all denoisers made here use one plan while each gets its own
    // run state.
    return DpdfnetDenoiser::create(*model);
}

}  // namespace tsn::dsp
