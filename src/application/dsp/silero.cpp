/*
 * Evaluates a small voice-activity network in plain C++. Parsing walks the weight blob once in the
 * fixed order of the tensor table, stops at the first fault and rearranges the tensors into the
 * form the steps need. Each step then takes 512 new samples through a spectrum, four convolutions,
 * an LSTM cell and a decoder to one probability. Audio context, hidden state and cell carry over
 * between steps, so one model serves one stream, fed in order.
 */
#include "application/dsp/silero.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
extern const std::uint8_t tsn_silero_svad[];
extern const std::uint8_t tsn_silero_svad_end[];
}

namespace tsn::dsp {

namespace {

// Eight-lane dot product.
float dot(const float* a, const float* b, std::size_t n) {
    // Eight separate sums allow vector code without reordering any additions. Of the lengths used
    // here only 387 (129 channels by 3 taps) leaves a tail: 48 rounds of 8, then 3 values.
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
#pragma omp simd
        for (std::size_t l = 0; l < 8; ++l) lanes[l] += a[i + l] * b[i + l];
    }
    float tail = 0.0f;
    for (; i < n; ++i) tail += a[i] * b[i];
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7])) + tail;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Reads the blob front to back.
class BlobReader {
public:
    explicit BlobReader(std::span<const std::uint8_t> blob) : blob_(blob) {}

    bool u32(std::uint32_t& v) {
        if (blob_.size() - pos_ < 4) return false;
        v = static_cast<std::uint32_t>(blob_[pos_]) | static_cast<std::uint32_t>(blob_[pos_ + 1]) << 8 |
            static_cast<std::uint32_t>(blob_[pos_ + 2]) << 16 | static_cast<std::uint32_t>(blob_[pos_ + 3]) << 24;
        pos_ += 4;
        return true;
    }

    bool floats(std::vector<float>& out, std::size_t count) {
        // Dividing the bytes left avoids the overflow that count times 4 could have, and testing
        // before the resize spares an allocation for a short blob. The reads below then cannot
        // fail.
        if ((blob_.size() - pos_) / 4 < count) return false;
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            u32(bits);
            std::memcpy(&out[i], &bits, 4);
        }
        return true;
    }

    bool at_end() const { return pos_ == blob_.size(); }

private:
    std::span<const std::uint8_t> blob_;
    std::size_t pos_ = 0;
};

}  // namespace

std::span<const std::uint8_t> silero_embedded_blob() {
    return {tsn_silero_svad, static_cast<std::size_t>(tsn_silero_svad_end - tsn_silero_svad)};
}

std::string WeightBlobError::message() const {
    switch (kind) {
        case Kind::BadHeader: return "the blob header is wrong";
        case Kind::Truncated: return "the blob ends inside tensor " + std::string(tensor);
        case Kind::BadShape: return "tensor " + std::string(tensor) + " has another shape";
        case Kind::NonFinite: return "tensor " + std::string(tensor) + " holds a value that is not finite";
        case Kind::TrailingBytes: return "the blob has bytes after its last tensor";
    }
    return "the blob is wrong";
}

std::variant<SileroModel, WeightBlobError> parse_silero_blob(std::span<const std::uint8_t> blob) {
    using Kind = WeightBlobError::Kind;
    // 12 bytes hold the mark, version and count, so the two reads below cannot fail and their
    // answers go unchecked.
    if (blob.size() < 12 || std::memcmp(blob.data(), "SVAD", 4) != 0) return WeightBlobError{Kind::BadHeader, {}};
    BlobReader r(blob.subspan(4));
    std::uint32_t version = 0, count = 0;
    r.u32(version);
    r.u32(count);
    if (version != 1 || count != kSileroTensors.size()) return WeightBlobError{Kind::BadHeader, {}};

    std::array<std::vector<float>, kSileroTensors.size()> t;
    for (std::size_t n = 0; n < kSileroTensors.size(); ++n) {
        const auto& spec = kSileroTensors[n];
        std::uint32_t rank = 0;
        if (!r.u32(rank)) return WeightBlobError{Kind::Truncated, spec.name};
        if (rank != spec.rank) return WeightBlobError{Kind::BadShape, spec.name};
        std::size_t values = 1;
        for (std::uint32_t d = 0; d < rank; ++d) {
            std::uint32_t dim = 0;
            if (!r.u32(dim)) return WeightBlobError{Kind::Truncated, spec.name};
            if (dim != spec.shape[d]) return WeightBlobError{Kind::BadShape, spec.name};
            values *= dim;
        }
        if (!r.floats(t[n], values)) return WeightBlobError{Kind::Truncated, spec.name};
        if (!std::all_of(t[n].begin(), t[n].end(), [](float v) { return std::isfinite(v); }))
            return WeightBlobError{Kind::NonFinite, spec.name};
    }
    // A blob that passes has one exact size: 309633 floats, 44 words of rank and shape and the
    // 12-byte header make 1238720 bytes.
    if (!r.at_end()) return WeightBlobError{Kind::TrailingBytes, {}};

    SileroModel m;
    m.basis_ = std::move(t[0]);
    constexpr std::array<std::array<std::size_t, 3>, 4> layers = {{{129, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}}};
    for (std::size_t l = 0; l < layers.size(); ++l) {
        auto& c = m.conv_[l];
        // The index follows the tensor table: layer 0 takes tensors 1 and 2, layer 3 takes 7 and
        // 8.
        c.weight = std::move(t[1 + 2 * l]);
        c.bias = std::move(t[2 + 2 * l]);
        c.in = layers[l][0];
        c.out = layers[l][1];
        c.stride = layers[l][2];
    }
    constexpr std::size_t H = SileroModel::kHidden;
    m.lstm_weight_.resize(4 * H * 2 * H);
    m.lstm_bias_.resize(4 * H);
    // Joins both weight tables row by row so that one dot product covers input and hidden state.
    // Row 1 fills floats 256 to 383 from the input weights and 384 to 511 from the hidden ones.
    for (std::size_t row = 0; row < 4 * H; ++row) {
        std::copy_n(t[9].begin() + row * H, H, m.lstm_weight_.begin() + row * 2 * H);
        std::copy_n(t[10].begin() + row * H, H, m.lstm_weight_.begin() + row * 2 * H + H);
        m.lstm_bias_[row] = t[11][row] + t[12][row];
    }
    m.decoder_weight_ = std::move(t[13]);
    m.decoder_bias_ = t[14][0];
    // Sized for the largest layer, the spectrum with 129 by 4 = 516 values; the convolutions need
    // at most 128 by 4 = 512.
    m.layer_a_.resize(SileroModel::kBins * SileroModel::kFrames);
    m.layer_b_.resize(SileroModel::kBins * SileroModel::kFrames);
    m.columns_.resize(SileroModel::kBins * 3);
    return m;
}

void SileroModel::reset() {
    context_.fill(0.0f);
    input_hidden_.fill(0.0f);
    cell_.fill(0.0f);
}

float SileroModel::step(std::span<const float, kWindow> window) {
    // 1. Context and new samples; 2. reflection at the end.
    constexpr std::size_t kInput = kContext + kWindow;  // 576
    std::copy(context_.begin(), context_.end(), padded_.begin());
    // Samples are cleaned before the tail is saved, or a bad one would come back as context in the
    // next step.
    for (std::size_t i = 0; i < kWindow; ++i) padded_[kContext + i] = std::isfinite(window[i]) ? window[i] : 0.0f;
    std::copy_n(padded_.begin() + kInput - kContext, kContext, context_.begin());
    // Mirrors without repeating the last sample: 576 takes 574, and 639 takes 511. That makes the
    // 640 samples four frames need, 3 hops of 128 plus 256.
    for (std::size_t j = 0; j < 64; ++j) padded_[kInput + j] = padded_[kInput - 2 - j];

    // 3. Magnitude spectrum, channel-major: 129 bins × 4 frames.
    float* x = layer_a_.data();
    for (std::size_t t = 0; t < kFrames; ++t) {
        const float* frame = padded_.data() + 128 * t;
        for (std::size_t k = 0; k < kBins; ++k) {
            const float re = dot(basis_.data() + k * 256, frame, 256);
            const float im = dot(basis_.data() + (kBins + k) * 256, frame, 256);
            x[k * kFrames + t] = std::sqrt(re * re + im * im);
        }
    }

    // 4. Encoder: kernel 3, one zero step at both ends, ReLU.
    float* y = layer_b_.data();
    std::size_t steps = kFrames;
    for (const Conv& c : conv_) {
        // The four layers turn 4 time steps into 4, 2, 1 and 1.
        const std::size_t out_steps = (steps - 1) / c.stride + 1;
        for (std::size_t t = 0; t < out_steps; ++t) {
            // Lays the three taps of each input channel side by side, as the weights are, so each
            // output channel is one dot product. The position is signed because the first tap at
            // step 0 falls on -1, which counts as zero.
            for (std::size_t i = 0; i < c.in; ++i) {
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(t * c.stride + k) - 1;
                    columns_[i * 3 + k] =
                        pos >= 0 && pos < static_cast<std::ptrdiff_t>(steps) ? x[i * steps + static_cast<std::size_t>(pos)] : 0.0f;
                }
            }
            for (std::size_t o = 0; o < c.out; ++o) {
                const float v = c.bias[o] + dot(c.weight.data() + o * c.in * 3, columns_.data(), c.in * 3);
                y[o * out_steps + t] = v > 0.0f ? v : 0.0f;
            }
        }
        // The newest layer is now in x. After the last one it holds 128 channels of a single step,
        // so its first 128 floats are the LSTM input.
        std::swap(x, y);
        steps = out_steps;
    }

    // 5. LSTM cell over [x; hidden].
    std::copy_n(x, kHidden, input_hidden_.begin());
    // All gates are computed from the previous hidden state before the loop below overwrites it.
    // Rows come in four blocks of 128: input gate, forget gate, candidate, output gate.
    for (std::size_t r = 0; r < 4 * kHidden; ++r)
        gates_[r] = lstm_bias_[r] + dot(lstm_weight_.data() + r * 2 * kHidden, input_hidden_.data(), 2 * kHidden);
    bool finite = true;
    float s = decoder_bias_;
    for (std::size_t u = 0; u < kHidden; ++u) {
        const float i = sigmoid(gates_[u]);
        const float f = sigmoid(gates_[kHidden + u]);
        const float g = std::tanh(gates_[2 * kHidden + u]);
        const float o = sigmoid(gates_[3 * kHidden + u]);
        cell_[u] = f * cell_[u] + i * g;
        const float h = o * std::tanh(cell_[u]);
        input_hidden_[kHidden + u] = h;
        finite = finite && std::isfinite(cell_[u]) && std::isfinite(h);
        // 6. Decoder.
        s += (h > 0.0f ? h : 0.0f) * decoder_weight_[u];
    }
    const float p = sigmoid(s);

    // 7. A state gone wrong starts over.
    if (!finite || !std::isfinite(p)) {
        reset();
        return 0.0f;
    }
    return p;
}

}  // namespace tsn::dsp
