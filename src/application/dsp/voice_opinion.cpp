#include "application/dsp/voice_opinion.hpp"

#include <cstdio>
#include <cstdlib>

namespace tsn::dsp {

SileroVad SileroVad::from_embedded() {
    auto parsed = parse_silero_blob(silero_embedded_blob());
    if (auto* error = std::get_if<WeightBlobError>(&parsed)) {
        // The build checks the blob; reaching this is a broken build.
        std::fprintf(stderr, "embedded Silero weight blob is valid: %s\n", error->message().c_str());
        std::abort();
    }
    return SileroVad(std::move(std::get<SileroModel>(parsed)));
}

float SileroVad::voice_probability(std::span<const float> frame) {
    // At most 160 decimated samples per 480 input samples; longer frames go in pieces.
    constexpr std::size_t kPiece = 480;
    for (std::size_t start = 0; start < frame.size(); start += kPiece) {
        const auto piece = frame.subspan(start, std::min(kPiece, frame.size() - start));
        const std::size_t n = decimator_.process(piece, decimated_);
        for (std::size_t i = 0; i < n; ++i) {
            window_[window_fill_++] = decimated_[i];
            if (window_fill_ == window_.size()) {
                last_probability_ = model_.step(window_);
                window_fill_ = 0;
            }
        }
    }
    return last_probability_;
}

}  // namespace tsn::dsp
