#include "application/engine/preview_engine.hpp"

#include "application/sound/loudness.hpp"
#include "application/sound/sound_convert.hpp"
#include "application/sound/sound_decoder.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/emitter.hpp"
#include "json/json_text.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tsn::engine {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::preview_engine";

std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

float clamp_sample(float x) { return std::clamp(x, -1.0f, 1.0f); }

// The gain toward -20 LUFS, limited by the peak; 1.0 without a measurable loudness.
float loudness_gain(std::span<const float> stereo, std::uint32_t rate) {
    const auto loudness = sound::measure_loudness(stereo, rate);
    if (!loudness) return 1.0f;
    float peak = 0.0f;
    for (float v : stereo) peak = std::max(peak, std::fabs(v));
    return std::min(0.501f / peak, std::pow(10.0f, (-20.0f - *loudness) / 20.0f));
}

}  // namespace

// ---- volumes and senders ----

void PreviewVolumes::set_preview_volume(float v) {
    if (std::isnan(v)) return;
    preview_volume.store(std::clamp(v, 0.0f, 2.0f), std::memory_order_relaxed);
}

void PreviewVolumes::set_soundboard_volume(float volume) {
    if (std::isnan(volume)) return;
    soundboard_gain.store(soundboard_volume_curve(volume), std::memory_order_relaxed);
}

void PreviewVolumes::set_monitoring_volume(float v) {
    if (std::isnan(v)) return;
    monitoring_volume.store(std::clamp(v, 0.0f, 2.0f), std::memory_order_relaxed);
}

SendError PreviewSender::send(PreviewCommand command) {
    if (sender_.send(std::move(command)) == SendStatus::Sent) return std::nullopt;
    return std::string(kDisconnectedChannel);
}

// ---- sources ----

PreviewSource::PreviewSource(std::vector<float> stereo, std::optional<LiveInput> live, std::uint16_t channels,
                             std::uint32_t rate, std::shared_ptr<PreviewVolumes> volumes)
    : buffer_(std::move(stereo)),
      live_(std::move(live)),
      output_(static_cast<std::size_t>(std::max<std::uint16_t>(channels, 1)) * kChunkFrames),
      volumes_(std::move(volumes)),
      rate_(rate),
      gain_(volumes_->product()),
      channels_(std::max<std::uint16_t>(channels, 1)) {}

PreviewSource::PreviewSource(std::vector<float> stereo, std::uint16_t channels, std::uint32_t rate,
                             std::shared_ptr<PreviewVolumes> volumes)
    : PreviewSource(std::move(stereo), std::nullopt, channels, rate, std::move(volumes)) {}

PreviewSource::PreviewSource(LiveInput live, std::uint16_t channels, std::uint32_t rate,
                             std::shared_ptr<PreviewVolumes> volumes)
    : PreviewSource({}, std::move(live), channels, rate, std::move(volumes)) {}

std::optional<double> PreviewSource::total_duration() const {
    if (live_) return std::nullopt;
    return static_cast<double>(buffer_.size() / 2 + kTailFrames) / static_cast<double>(std::max<std::uint32_t>(rate_, 1));
}

std::size_t PreviewSource::take_frames() {
    if (!tail_) {
        if (live_) {
            const LivePhase phase = live_->state().current();  // as the block begins
            const std::size_t got = live_->pop(chunk_.data(), chunk_.size());
            if (got >= 2) return got / 2;
            if (phase != LivePhase::Decoded && phase != LivePhase::Failed) {
                std::fill(chunk_.begin(), chunk_.end(), 0.0f);
                if (phase == LivePhase::Playing) live_->state().underruns.fetch_add(1, std::memory_order_relaxed);
                return kChunkFrames;
            }
        } else {
            const std::size_t n = std::min(kChunkFrames, buffer_.size() / 2 - position_);
            if (n > 0) {
                std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(2 * position_), 2 * n, chunk_.begin());
                position_ += n;
                return n;
            }
        }
        tail_ = true;
        tail_left_ = kTailFrames;
    }
    const std::size_t n = std::min<std::size_t>(tail_left_, kChunkFrames);
    tail_left_ -= static_cast<std::uint32_t>(n);
    std::fill_n(chunk_.begin(), 2 * n, 0.0f);
    return n;
}

bool PreviewSource::refill() {
    const std::size_t n = take_frames();
    if (n == 0) return false;
    const float target = volumes_->product();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(target - gain_) < 0.0005f) {
            gain_ = target;
        } else {
            gain_ += (target - gain_) / 240.0f;
        }
        chunk_[2 * i] *= gain_;
        chunk_[2 * i + 1] *= gain_;
    }
    limiter_.process(chunk_.data(), 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const float l = clamp_sample(chunk_[2 * i]);
        const float r = clamp_sample(chunk_[2 * i + 1]);
        float* o = output_.data() + i * channels_;
        if (channels_ == 1) {
            o[0] = (l + r) * 0.5f;
            continue;
        }
        o[0] = l;
        o[1] = r;
        for (std::uint16_t c = 2; c < channels_; ++c) o[c] = 0.0f;
    }
    out_len_ = n * channels_;
    out_pos_ = 0;
    return true;
}

bool PreviewSource::next(float& sample) {
    if (out_pos_ >= out_len_ && !refill()) return false;
    sample = output_[out_pos_++];
    return true;
}

bool LevelTrackingSource::next(float& sample) {
    if (!inner_->next(sample)) return false;
    if (channel_ < 2) {
        const float x = clamp_sample(sample);
        sum_ += x * x;
        ++count_;
    }
    channel_ = static_cast<std::uint16_t>((channel_ + 1) % channels_);
    if (count_ >= kWindow) {
        level_->store(std::sqrt(sum_ / static_cast<float>(count_)), std::memory_order_relaxed);
        sum_ = 0.0f;
        count_ = 0;
    }
    return true;
}

std::uint32_t preview_buffer_frames(std::uint32_t rate) {
    if (rate < 40) return 1;
    const std::uint32_t x = rate / 20;
    std::uint32_t lower = 1;
    while (lower * 2 <= x) lower *= 2;
    const std::uint32_t upper = lower * 2;
    return x - lower <= upper - x ? lower : upper;
}

void fade_out_end(std::vector<float>& stereo) {
    const std::size_t frames = stereo.size() / 2;
    const std::size_t n = std::min<std::size_t>(frames, 480);
    for (std::size_t k = 0; k < n; ++k) {
        const float factor = static_cast<float>(n - k) / static_cast<float>(n + 1);
        const std::size_t at = frames - n + k;
        stereo[2 * at] *= factor;
        stereo[2 * at + 1] *= factor;
    }
}

// ---- output ----

namespace {

// Sums the sources on the render thread. A source arrives through `incoming` and is taken in at
// a frame boundary; the sink keeps ownership, so the render thread never frees anything.
struct PreviewMixer {
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::atomic<PreviewSourceNode*> incoming{nullptr};
    std::atomic<bool> stopped{false};
    std::atomic<int> pending{0};
    PreviewSourceNode* current = nullptr;
    std::uint16_t position = 0;

    // The next mixed sample; false while the mixer holds no source.
    bool next(float& out) {
        if (stopped.load(std::memory_order_acquire)) {
            current = nullptr;
            return false;
        }
        if (position == 0)
            if (auto* added = incoming.exchange(nullptr, std::memory_order_acq_rel)) current = added;
        position = static_cast<std::uint16_t>((position + 1) % channels);
        if (!current) return false;
        float v = 0.0f;
        if (!current->next(v)) {
            current = nullptr;
            pending.fetch_sub(1, std::memory_order_acq_rel);
            return false;
        }
        out = v;
        return true;
    }
};

template <class T>
struct PreviewRender {
    std::shared_ptr<PreviewMixer> mixer;
    void operator()(std::span<T> out, const audio_host::PlaybackTimestamp&) {
        for (T& sample : out) {
            float v = 0.0f;
            sample = mixer->next(v) ? audio_host::preview_sample<T>(v) : audio_host::silence_value<T>();
        }
    }
};

struct Candidate {
    std::uint16_t channels;
    std::uint32_t rate;
    audio_host::SampleFormat format;
    audio_host::BufferSize buffer;
};

template <class T>
audio_host::HostResult<audio_host::Stream> build_typed(const audio_host::Device& device,
                                                       const audio_host::StreamConfig& config,
                                                       std::shared_ptr<PreviewMixer> mixer) {
    return audio_host::build_output_stream<T>(device, config, PreviewRender<T>{std::move(mixer)},
                                              audio_host::log_stream_error);
}

}  // namespace

struct PreviewOutput::Inner {
    std::optional<audio_host::Stream> stream;
    std::shared_ptr<PreviewMixer> mixer;
    std::vector<std::unique_ptr<PreviewSourceNode>> sources;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;

    ~Inner() { stream.reset(); }  // the render thread ends before the sources go
};

PreviewOutput::PreviewOutput(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
PreviewOutput::~PreviewOutput() = default;
std::uint16_t PreviewOutput::channels() const { return inner_->channels; }
std::uint32_t PreviewOutput::sample_rate() const { return inner_->rate; }

void PreviewOutput::append(std::unique_ptr<PreviewSourceNode> source) {
    inner_->mixer->pending.fetch_add(1, std::memory_order_acq_rel);
    inner_->mixer->incoming.store(source.get(), std::memory_order_release);
    inner_->sources.push_back(std::move(source));
}

bool PreviewOutput::empty() const { return inner_->mixer->pending.load(std::memory_order_acquire) <= 0; }

void PreviewOutput::stop() { inner_->mixer->stopped.store(true, std::memory_order_release); }

namespace {

using OpenResult = records::Result<std::unique_ptr<PreviewOutput::Inner>>;

OpenResult try_candidate(const audio_host::Device& device, const Candidate& c) {
    using audio_host::SampleFormat;
    if (c.channels == 0 || c.rate == 0) return OpenResult::failure("Error opening the stream with the OS");
    auto inner = std::make_unique<PreviewOutput::Inner>();
    inner->mixer = std::make_shared<PreviewMixer>();
    inner->mixer->channels = c.channels;
    inner->mixer->rate = c.rate;
    inner->channels = c.channels;
    inner->rate = c.rate;
    const audio_host::StreamConfig config{c.channels, c.rate, c.buffer};
    std::optional<audio_host::HostResult<audio_host::Stream>> built;
    switch (c.format) {
        case SampleFormat::I8: built.emplace(build_typed<std::int8_t>(device, config, inner->mixer)); break;
        case SampleFormat::I16: built.emplace(build_typed<std::int16_t>(device, config, inner->mixer)); break;
        case SampleFormat::I24: built.emplace(build_typed<audio_host::I24>(device, config, inner->mixer)); break;
        case SampleFormat::I32: built.emplace(build_typed<std::int32_t>(device, config, inner->mixer)); break;
        case SampleFormat::I64: built.emplace(build_typed<std::int64_t>(device, config, inner->mixer)); break;
        case SampleFormat::U8: built.emplace(build_typed<std::uint8_t>(device, config, inner->mixer)); break;
        case SampleFormat::U16: built.emplace(build_typed<std::uint16_t>(device, config, inner->mixer)); break;
        case SampleFormat::U24: built.emplace(build_typed<audio_host::U24>(device, config, inner->mixer)); break;
        case SampleFormat::U32: built.emplace(build_typed<std::uint32_t>(device, config, inner->mixer)); break;
        case SampleFormat::U64: built.emplace(build_typed<std::uint64_t>(device, config, inner->mixer)); break;
        case SampleFormat::F32: built.emplace(build_typed<float>(device, config, inner->mixer)); break;
        case SampleFormat::F64: built.emplace(build_typed<double>(device, config, inner->mixer)); break;
        default: return OpenResult::failure("The sample format is not supported yet.");
    }
    if (!built->ok()) return OpenResult::failure("Error opening the stream with the OS");
    inner->stream.emplace(std::move(*built).value());
    if (!inner->stream->play().ok()) return OpenResult::failure("Could not start playing the stream");
    return OpenResult(std::move(inner));
}

std::optional<audio_host::Device> preview_device(const std::string& name) {
    if (!name.empty() && name != "default") {
        if (auto list = audio_host::enumerate_devices(); list.ok()) {
            while (auto device = list->next()) {
                if (!audio_host::supports_output(*device)) continue;
                auto device_name = audio_host::device_name_string(*device);
                if (device_name.ok() && *device_name == name) return std::move(*device);
            }
        }
    }
    return audio_host::default_output_device();
}

OpenResult open_stream_on(const audio_host::Device& device) {
    auto config = audio_host::default_output_config(device);
    if (!config.ok()) return OpenResult::failure("Failed to get the config for the given device");
    auto first = try_candidate(device, Candidate{config->channels, config->sample_rate, config->sample_format,
                                                 audio_host::BufferSize::of_frames(
                                                     preview_buffer_frames(config->sample_rate))});
    if (first.ok()) return first;
    auto ranges = audio_host::supported_output_configs(device);
    if (!ranges.ok()) return OpenResult::failure("Could not list supported configs for the device. Maybe its disconnected?");
    std::vector<audio_host::SupportedConfigRange> ordered = *ranges;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return audio_host::compare_config_ranges(a, b) > 0; });
    for (const auto& range : ordered) {
        std::vector<std::uint32_t> rates = {range.max_sample_rate};
        if (range.min_sample_rate < 44100 && 44100 < range.max_sample_rate) rates.push_back(44100);
        rates.push_back(range.min_sample_rate);
        for (std::uint32_t rate : rates) {
            const auto c = audio_host::supported_config_with_sample_rate(range, rate);
            auto attempt = try_candidate(
                device, Candidate{c.channels, c.sample_rate, c.sample_format, audio_host::BufferSize::default_size()});
            if (attempt.ok()) return attempt;
        }
    }
    return first;
}

}  // namespace

std::unique_ptr<PreviewOutput> open_preview_output(const std::string& device_name) {
    audio_host::ensure_com();
    auto device = preview_device(device_name);
    if (!device) {
        TSN_ERROR(kTarget, "Preview device not found: {}", device_name);
        return nullptr;
    }
    auto opened = open_stream_on(*device);
    if (!opened.ok()) {
        TSN_ERROR(kTarget, "Failed to create preview stream: {}", opened.error());
        return nullptr;
    }
    return std::make_unique<PreviewOutput>(std::move(*opened));
}

// ---- the live stream thread ----

namespace {

// Whole frames from the decoder, clamped (not-a-number as 0), at most `max_frames` per call.
class FrameReader {
public:
    FrameReader(sound::AudioDecoder& decoder, std::uint16_t channels) : decoder_(decoder), channels_(channels) {}

    // Interleaved samples of the decoder's channels; empty at the end.
    std::span<const float> read(std::size_t max_frames) {
        while (pending_.size() - pos_ < channels_ && !ended_) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ = 0;
            auto block = decoder_.next_block();
            if (block.empty()) {
                ended_ = true;
                break;
            }
            pending_.insert(pending_.end(), block.begin(), block.end());
        }
        const std::size_t frames = std::min((pending_.size() - pos_) / channels_, max_frames);
        out_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    pending_.begin() + static_cast<std::ptrdiff_t>(pos_ + frames * channels_));
        pos_ += frames * channels_;
        for (float& v : out_) v = std::isfinite(v) ? clamp_sample(v) : 0.0f;
        return out_;
    }

private:
    sound::AudioDecoder& decoder_;
    std::uint16_t channels_;
    std::vector<float> pending_;
    std::size_t pos_ = 0;
    std::vector<float> out_;
    bool ended_ = false;
};

std::uint64_t round_frames(double v) { return v > 0.0 ? static_cast<std::uint64_t>(std::llround(v)) : 0; }

struct StreamJob {
    std::shared_ptr<LiveByteSource> source;
    std::string hint_extension, hint_mime;
    double max_seconds = 0;
    std::uint32_t output_rate = 48000;
    std::unique_ptr<LiveFeed> feed;
    std::shared_ptr<LiveStreamState> live;
    std::shared_ptr<ReplySlot> reply;
};

// Decodes, levels, caps and converts the stream into the ring; none on success, else the text.
std::optional<std::string> decode_stream(StreamJob& job, bool& delivered) {
    auto decoder = sound::AudioDecoder::open_stream(job.source, job.hint_extension, job.hint_mime);
    if (!decoder) return fmt::format("The preview stream could not be decoded: {}", decoder.error());
    const std::uint32_t r = (*decoder)->sample_rate();
    const std::uint16_t channels = (*decoder)->channels();
    const double m = job.max_seconds;
    const std::uint64_t limit = round_frames(r * m);
    const std::uint64_t fade = round_frames(r * 0.05);
    const std::uint64_t head_frames = std::min(limit, round_frames(r * 0.5));
    const CancellationToken& cancel = job.live->cancel;

    FrameReader reader(**decoder, channels);
    std::vector<float> head;
    while (head.size() / 2 < head_frames && !cancel.is_cancelled()) {
        auto block = reader.read(std::min<std::uint64_t>(head_frames - head.size() / 2, 1024));
        if (block.empty()) break;
        auto stereo = sound::convert_channels(block, channels);
        head.insert(head.end(), stereo.begin(), stereo.end());
    }
    if (head.empty()) return std::string("The preview stream holds no audio");

    auto made = dsp::Resampler::create(r, job.output_rate, 2);
    if (!made.error.empty()) return made.error;

    float gain = loudness_gain(head, r);
    gain = std::isfinite(gain) ? std::clamp(gain, 0.25f, 2.0f) : 1.0f;

    LiveStreamWriter writer(*job.feed, limit, fade, gain, std::move(made.resampler));
    for (std::size_t at = 0; at < head.size(); at += 2 * LiveStreamWriter::kBlockFrames) {
        const std::size_t n = std::min(head.size() - at, 2 * LiveStreamWriter::kBlockFrames);
        writer.push(std::span<const float>(head.data() + at, n));
    }
    while (writer.frames_fed() < limit && !cancel.is_cancelled()) {
        auto block = reader.read(std::min<std::uint64_t>(limit - writer.frames_fed(), 1024));
        if (block.empty()) break;
        writer.push(sound::convert_channels(block, channels));
    }
    if (!cancel.is_cancelled()) writer.flush(r, job.output_rate);
    delivered = writer.delivered();
    return std::nullopt;
}

long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

void preview_stream_thread(StreamJob job) {
    pthread_setname_np(pthread_self(), "preview-stream");
    auto reply = job.reply;
    job.feed->set_first_audio([reply] { reply->answer(PreviewStartReply::started()); });
    bool delivered = false;
    std::optional<std::string> failure;
    try {
        failure = decode_stream(job, delivered);
    } catch (...) {
        failure = std::string("The preview decoder failed");
    }
    if (!failure && delivered) {
        job.live->set(LivePhase::Decoded);
        TSN_DEBUG_F(kTarget, (log::Fields{{"total_ms", ms_since(job.live->started_at)}}), "Preview stream decoded");
        return;
    }
    const std::string text = failure ? *failure : std::string("The preview stream gave no audio");
    job.live->set(LivePhase::Failed);
    TSN_DEBUG_F(kTarget, (log::Fields{{"error", text}}), "Preview stream did not start");
    reply->answer(job.live->cancel.is_cancelled() ? PreviewStartReply::cancelled() : PreviewStartReply::failed(text));
}

// ---- the preview thread ----

class PreviewThread {
public:
    PreviewThread(Receiver<PreviewCommand> rx, std::shared_ptr<PreviewEngine::Shared> shared,
                  std::shared_ptr<PreviewVolumes> volumes, std::shared_ptr<lib::Emitter> emitter)
        : rx_(std::move(rx)), shared_(std::move(shared)), volumes_(std::move(volumes)), emitter_(std::move(emitter)) {}

    void run() {
        audio_host::ensure_com();
        for (;;) {
            watch_live();
            if (output_ && output_->empty()) {
                const bool was_started = started_;
                if (auto pad = stop_current()) {
                    emit("preview-stopped", json_string(*pad));
                    TSN_INFO(kTarget, "Preview finished naturally: {}", *pad);
                }
                set_level(0.0f);
                if (was_started) emit_level(0.0f);
            }
            if (started_) emit_level(shared_->level->load());
            auto got = rx_.recv_for(std::chrono::milliseconds(33));
            if (std::holds_alternative<RecvTimeout>(got)) continue;
            if (std::holds_alternative<RecvClosed>(got)) {
                stop_current();
                TSN_INFO(kTarget, "Preview command channel closed");
                return;
            }
            if (!dispatch(std::get<PreviewCommand>(got))) return;
        }
    }

private:
    void emit(std::string_view event, std::string payload) {
        if (emitter_) emitter_->emit(event, std::move(payload));
    }
    void emit_level(float level) { emit("preview-level", json::f32_text(level)); }
    void set_level(float level) { shared_->level->store(level); }

    void watch_live() {
        if (!live_) return;
        if (live_->cancel.is_cancelled()) {
            const bool was_started = started_;
            auto pad = stop_current();
            if (was_started) {
                if (pad) emit("preview-stopped", json_string(*pad));
                set_level(0.0f);
                emit_level(0.0f);
            } else {
                set_level(0.0f);
            }
            return;
        }
        if (started_) return;
        const LivePhase phase = live_->current();
        if (phase == LivePhase::Playing || phase == LivePhase::Decoded) {
            std::string pad = pending_pad_.value_or("");
            pending_pad_.reset();
            {
                std::lock_guard lock(shared_->pad_mutex);
                shared_->current_pad = pad;
            }
            started_ = true;
            emit("preview-started", json_string(pad));
            const auto elapsed = std::chrono::steady_clock::now() - live_->started_at;
            TSN_DEBUG_F(kTarget,
                        (log::Fields{{"first_audio_ms",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}}),
                        "Preview stream started");
        } else if (phase == LivePhase::Failed) {
            stop_current();
        }
    }

    std::optional<std::string> stop_current() {
        if (live_) {
            live_->cancel.cancel();
            if (started_)
                TSN_DEBUG_F(kTarget, (log::Fields{{"underruns", live_->underruns.load()}}), "Preview stream stopped");
            live_.reset();
        }
        if (output_) {
            output_->stop();
            output_.reset();
        }
        pending_pad_.reset();
        started_ = false;
        std::lock_guard lock(shared_->pad_mutex);
        std::optional<std::string> pad = std::move(shared_->current_pad);
        shared_->current_pad.reset();
        return pad;
    }

    bool dispatch(PreviewCommand& command) {
        return std::visit(
            [&](auto& c) -> bool {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PreviewCommand::PlayFile>) {
                    play_file(c);
                } else if constexpr (std::is_same_v<C, PreviewCommand::PlayStream>) {
                    play_stream(*c.request);
                } else if constexpr (std::is_same_v<C, PreviewCommand::Stop>) {
                    if (auto pad = stop_current()) {
                        emit("preview-stopped", json_string(*pad));
                        TSN_INFO(kTarget, "Preview stopped: {}", *pad);
                    }
                    set_level(0.0f);
                    emit_level(0.0f);
                } else if constexpr (std::is_same_v<C, PreviewCommand::Shutdown>) {
                    stop_current();
                    TSN_INFO(kTarget, "Preview engine shutdown");
                    return false;
                }
                return true;
            },
            command.value);
    }

    std::unique_ptr<PreviewSourceNode> tracked(std::unique_ptr<PreviewSource> source, std::uint16_t channels) {
        return std::make_unique<LevelTrackingSource>(std::move(source), shared_->level, std::max<std::uint16_t>(channels, 1));
    }

    void play_file(PreviewCommand::PlayFile& c) {
        if (auto pad = stop_current()) emit("preview-stopped", json_string(*pad));
        set_level(0.0f);
        auto output = open_preview_output(c.device);
        if (!output) return;
        auto file = sound::open_sound_file(c.path);
        if (!file) {
            TSN_ERROR(kTarget, "Failed to open file for preview: {}", file.error());
            return;
        }
        auto decoder = sound::AudioDecoder::open(std::move(*file));
        if (!decoder) {
            TSN_ERROR(kTarget, "Failed to decode file for preview: {}", decoder.error());
            return;
        }
        const std::uint32_t rate = (*decoder)->sample_rate();
        const auto decoded = sound::collect_samples(**decoder);
        auto stereo = sound::convert_channels(decoded, (*decoder)->channels());
        const float gain = loudness_gain(stereo, rate);
        auto converted = sound::convert_rate_and_channels(stereo, rate, output->sample_rate(), 2);
        if (!converted) {
            TSN_ERROR(kTarget, "Failed to prepare preview: {}", converted.error());
            return;
        }
        std::vector<float> samples = std::move(*converted);
        for (float& v : samples) v *= gain;
        fade_out_end(samples);
        if (c.trim_start || c.trim_end)
            samples = dsp::trim_with_fades(std::move(samples), output->sample_rate(), c.trim_start, c.trim_end);
        volumes_->set_preview_volume(c.volume);
        const std::uint16_t channels = output->channels();
        output->append(tracked(
            std::make_unique<PreviewSource>(std::move(samples), channels, output->sample_rate(), volumes_), channels));
        output_ = std::move(output);
        started_ = true;
        {
            std::lock_guard lock(shared_->pad_mutex);
            shared_->current_pad = c.pad_id;
        }
        emit("preview-started", json_string(c.pad_id));
        TSN_INFO(kTarget, "Preview started: {} on {}", c.path, c.device);
    }

    void play_stream(PlayStreamRequest& request) {
        if (auto pad = stop_current()) emit("preview-stopped", json_string(*pad));
        set_level(0.0f);
        auto slot = std::make_shared<ReplySlot>(std::move(request.reply));
        auto live = request.live ? request.live : std::make_shared<LiveStreamState>();
        auto output = open_preview_output(request.device);
        if (!output) {
            const bool cancelled = live->cancel.is_cancelled();
            live->cancel.cancel();
            slot->answer(cancelled ? PreviewStartReply::cancelled()
                                   : PreviewStartReply::failed("The preview device could not be opened"));
            return;
        }
        volumes_->set_preview_volume(request.volume);
        const double m = std::isfinite(request.max_seconds) && request.max_seconds > 0
                             ? std::min(request.max_seconds, 12.0)
                             : 0.0;
        auto ring = make_live_ring(live_ring_samples(output->sample_rate(), m));
        StreamJob job{request.source, request.hint_extension, request.hint_mime, m, output->sample_rate(),
                      std::make_unique<LiveFeed>(std::move(ring.producer), live), live, slot};
        try {
            std::thread(preview_stream_thread, std::move(job)).detach();
        } catch (const std::system_error& e) {
            TSN_ERROR(kTarget, "Failed to start the preview stream thread: {}", e.what());
            live->cancel.cancel();
            slot->answer(PreviewStartReply::failed("The preview stream could not start"));
            return;
        }
        const std::uint16_t channels = output->channels();
        output->append(tracked(std::make_unique<PreviewSource>(LiveInput(std::move(ring.consumer), live), channels,
                                                               output->sample_rate(), volumes_),
                               channels));
        output_ = std::move(output);
        live_ = std::move(live);
        pending_pad_ = request.pad_id;
        started_ = false;
    }

    Receiver<PreviewCommand> rx_;
    std::shared_ptr<PreviewEngine::Shared> shared_;
    std::shared_ptr<PreviewVolumes> volumes_;
    std::shared_ptr<lib::Emitter> emitter_;
    std::unique_ptr<PreviewOutput> output_;
    std::shared_ptr<LiveStreamState> live_;
    std::optional<std::string> pending_pad_;
    bool started_ = false;
};

}  // namespace

PreviewEngine PreviewEngine::spawn(std::shared_ptr<lib::Emitter> emitter) {
    auto [tx, rx] = make_channel<PreviewCommand>(kPreviewCommandCapacity);
    PreviewEngine engine;
    engine.sender_ = PreviewSender(std::move(tx));
    engine.shared_ = std::make_shared<Shared>();
    engine.volumes_ = std::make_shared<PreviewVolumes>();
    engine.thread_ = spawn_or_abort(
        [body = std::make_shared<PreviewThread>(std::move(rx), engine.shared_, engine.volumes_, std::move(emitter))] {
            try {
                body->run();
            } catch (const std::exception& e) {
                TSN_ERROR(kTarget, "The preview thread stopped: {}", e.what());
            }
        });
    return engine;
}

PreviewEngine::PreviewEngine(PreviewEngine&& o) noexcept
    : sender_(std::move(o.sender_)),
      shared_(std::move(o.shared_)),
      volumes_(std::move(o.volumes_)),
      thread_(std::move(o.thread_)) {}

PreviewEngine::~PreviewEngine() {
    if (!thread_.joinable()) return;
    (void)sender_.send(PreviewCommand::Shutdown{});
    thread_.join();
}

std::optional<std::string> PreviewEngine::current_pad() const {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->pad_mutex);
    return shared_->current_pad;
}

float PreviewEngine::level() const { return shared_ ? shared_->level->load() : 0.0f; }

}  // namespace tsn::engine
