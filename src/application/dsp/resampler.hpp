#pragma once
// Streaming sample-rate converter for the stream callbacks: windowed-sinc interpolation on fixed
// input chunks of 256 frames.
//
// Filter: 256 taps (in input samples), Blackman-Harris-squared window, cutoff 0.9470547 of the
// Nyquist frequency (times the ratio when converting down), a table of 256 phases between input
// samples with cubic interpolation between table phases. The ratio is fixed for the converter's
// life. Every call consumes exactly one chunk and produces about ratio × 256 frames.
//
//   auto made = Resampler::create(44100, 48000, 1);
//   if (!made.error.empty()) report(made.error);
//   else if (made.resampler) made.resampler->feed(in, frames, [&](const float* out, size_t n) {...});
//
// The output lags the input by 128 input frames (`output_delay` output frames). Everything is
// allocated by `create`; `append`, `process` and `feed` never allocate, lock or wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tsn::dsp {

class Resampler {
public:
    static constexpr std::size_t kChunkFrames = 256;
    static constexpr std::size_t kSincLength = 256;
    static constexpr std::size_t kOversampling = 256;
    static constexpr double kCutoff = 0.9470547;

    struct Made {
        std::unique_ptr<Resampler> resampler;  // none when the rates are equal (or on error)
        std::string error;                     // "Failed to create resampler: {}" on failure
    };

    // channels 0 is taken as 1. Rates must be above 0 and within a factor of 64 of each other.
    static Made create(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels);

    std::size_t channels() const { return channels_; }
    double ratio() const { return ratio_; }
    // Cutoff as a fraction of the input Nyquist frequency.
    double cutoff() const { return cutoff_; }
    // Frames the output lags the input by, rounded down.
    std::size_t output_delay() const;

    // Input chunk: channels × 256 interleaved floats, filled by the caller.
    float* input_chunk() { return input_.data(); }
    std::size_t input_frames() const { return input_frames_; }
    // Copies up to the chunk's free room from interleaved `frames`; answers the frames taken.
    std::size_t append(const float* interleaved, std::size_t frames);
    // Marks `frames` frames written directly into input_chunk() (clamped to the chunk).
    void set_input_frames(std::size_t frames);
    void clear_input() { input_frames_ = 0; }

    // Converts the full input chunk into the output buffer; answers the frames produced, or −1
    // ("no output") when the chunk is not full, `channels` differs from the converter's or the
    // output buffer is too small. Never empties the input chunk.
    long process(std::size_t channels);

    const float* output() const { return output_.data(); }
    // Output buffer size in frames: ⌊ratio × 256 + 10⌋.
    std::size_t output_capacity_frames() const { return output_.size() / channels_; }

    // The callers' loop: appends input until a chunk is full, processes it, hands the output to
    // sink(const float* interleaved, size_t frames), empties the chunk and goes on. Frames that do
    // not complete a chunk wait for the next call. A chunk without output is dropped.
    template <class Sink>
    void feed(const float* interleaved, std::size_t frames, Sink&& sink) {
        while (frames > 0) {
            const std::size_t took = append(interleaved, frames);
            interleaved += took * channels_;
            frames -= took;
            if (input_frames_ < kChunkFrames) break;
            const long made = process(channels_);
            if (made > 0) sink(output_.data(), static_cast<std::size_t>(made));
            clear_input();
        }
    }

private:
    Resampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels);
    void build_table();

    std::uint32_t in_rate_, out_rate_;
    std::size_t channels_;
    double ratio_;
    double cutoff_;
    // Rows of kSincLength taps for table phases −1 .. kOversampling + 2.
    std::vector<float> table_;
    std::vector<float> kernel_;
    // Per channel: kSincLength frames of history followed by the current chunk.
    std::vector<float> history_;
    std::vector<float> input_;
    std::size_t input_frames_ = 0;
    std::vector<float> output_;
    // Position of the next output in input frames: whole part (relative to the current chunk)
    // and remainder in units of 1 / output rate.
    std::int64_t next_whole_ = 0;
    std::uint64_t next_rem_ = 0;
};

}  // namespace tsn::dsp
