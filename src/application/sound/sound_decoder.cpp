/*
 * Decodes audio from a file descriptor or a byte stream into interleaved floats through FFmpeg.
 * Both ways of opening build an Impl with its own I/O context and meet in open_container, which
 * picks the audio stream and opens its codec. After that, next_block moves packets from the
 * container to the codec and gathers converted frames in the shared block buffer until it has
 * samples or the stream is over. collect_samples drains a decoder that way, and read_whole_sound
 * wraps opening, draining and error texts for a whole file.
 */
#include "application/sound/sound_decoder.hpp"

#include "infrastructure/log/log.hpp"
#include "records/computations.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace tsn::sound {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::sound_decoder";
constexpr int kIoBufferBytes = 64 * 1024;

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's own messages go to our log instead of the console.
void forward_av_log(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg's level numbers grow as messages matter less, so this drops info, verbose and debug
    // output.
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    // Starts at 1 on each call, so a message that arrives in pieces gets its context prefix again
    // with each line.
    int print_prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) TSN_DEBUG(kTarget, "{}", text);
}

// The callback is global to the process, so it is installed once however many decoders are opened,
// even from several threads.
void quiet_av_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward_av_log); });
}

// FFmpeg's read callback must report the end as AVERROR_EOF and not as 0. A read interrupted by a
// signal is retried, since returning it would look like a failed file.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // FFmpeg asks for the total size through the seek callback; the answer must leave the read
    // position where it is.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked out of whence.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// Integer samples are divided by the size of their negative full scale, so the lowest value gives
// exactly -1 and the highest ends just below 1. For 16 bits, -32768 becomes -1 and 32767 about
// 0.99997. Unsigned 8-bit audio has its silence at 128, so 0 becomes -1 and 255 about 0.992.
// Floating-point input passes without scaling or clamping and may lie outside -1..1.
template <class T>
float to_float(T v);
template <>
float to_float(std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; }
template <>
float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
template <>
float to_float(std::int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); }
template <>
float to_float(std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); }
template <>
float to_float(float v) { return v; }
template <>
float to_float(double v) { return static_cast<float>(v); }

// Packed formats keep all channels in the first plane, already in output order, so n * c samples
// are converted in one run. Samples are appended, since several frames can go into one block.
template <class T>
void append_interleaved(const AVFrame* frame, int channels, std::vector<float>& out) {
    const auto n = static_cast<std::size_t>(frame->nb_samples);
    const auto c = static_cast<std::size_t>(channels);
    const std::size_t base = out.size();
    out.resize(base + n * c);
    float* dst = out.data() + base;
    const T* src = reinterpret_cast<const T*>(frame->extended_data[0]);
    for (std::size_t i = 0; i < n * c; ++i) dst[i] = to_float<T>(src[i]);
}

// Planar formats have one plane per channel, which are woven together here: with two channels,
// sample 3 of channel 1 lands at dst[7]. The planes come from extended_data because the frame's
// plain data array has room for only eight pointers.
template <class T>
void append_planar(const AVFrame* frame, int channels, std::vector<float>& out) {
    const auto n = static_cast<std::size_t>(frame->nb_samples);
    const auto c = static_cast<std::size_t>(channels);
    const std::size_t base = out.size();
    out.resize(base + n * c);
    float* dst = out.data() + base;
    for (std::size_t ch = 0; ch < c; ++ch) {
        const T* src = reinterpret_cast<const T*>(frame->extended_data[ch]);
        for (std::size_t i = 0; i < n; ++i) dst[i * c + ch] = to_float<T>(src[i]);
    }
}

// Picks the sample type and layout from the frame's format. For a format not listed it returns
// false and leaves `out` as it was.
bool append_frame(const AVFrame* frame, int channels, std::vector<float>& out) {
    switch (frame->format) {
        case AV_SAMPLE_FMT_U8: append_interleaved<std::uint8_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_S16: append_interleaved<std::int16_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_S32: append_interleaved<std::int32_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_S64: append_interleaved<std::int64_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_FLT: append_interleaved<float>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_DBL: append_interleaved<double>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_U8P: append_planar<std::uint8_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_S16P: append_planar<std::int16_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_S32P: append_planar<std::int32_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_S64P: append_planar<std::int64_t>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_FLTP: append_planar<float>(frame, channels, out); return true;
        case AV_SAMPLE_FMT_DBLP: append_planar<double>(frame, channels, out); return true;
        default: return false;
    }
}

}  // namespace

SoundFile::~SoundFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<SoundFile> open_sound_file(const std::filesystem::path& path) {
    auto fd = open_regular_file(path);
    if (!fd) return Result<SoundFile>::failure(fd.error());
    return Result<SoundFile>(SoundFile(*fd));
}

// All state of one decoder. Its source is either `file` with `fd`, or `bytes`; the other stays
// empty. The I/O context holds a raw pointer to this object or to its `fd`, so an Impl must stay
// at its heap address while it is open; handing on the unique_ptr is fine, as that does not move
// the object.
struct AudioDecoder::Impl {
    SoundFile file{-1};
    int fd = -1;  // what the reader callbacks see
    std::shared_ptr<ByteStream> bytes;
    // Text of a failed ByteStream read, kept here because FFmpeg's callback can pass back only a
    // number.
    std::string read_error;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    // The layout and rate found at opening; receive_frames compares each frame with them.
    int channels = 0;
    int sample_rate = 0;
    // Set once the codec has been told that no more packets follow; `done` then means it has no
    // more frames to give either.
    bool draining = false;
    bool done = false;
    // Holds the samples that next_block hands out as a span; clearing it keeps its capacity for
    // the next block.
    std::vector<float> block;

    // Also cleans up after an opening that stopped halfway, since FFmpeg's free functions accept
    // null pointers. The container is closed before its I/O context, which it may still use. The
    // buffer is freed through io->buffer, as FFmpeg may have replaced the one allocated at
    // opening.
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    // Takes every frame the codec has ready into `block`; false once the codec is finished. A
    // damaged frame is skipped, except while draining.
    bool receive_frames() {
        for (;;) {
            const int rc = avcodec_receive_frame(codec, frame);
            // The codec wants another packet before it can give more frames.
            if (rc == AVERROR(EAGAIN)) return true;
            if (rc == AVERROR_EOF) return false;
            // Before draining, true lets the caller go on with the next packet. While draining no
            // packet follows, so going on after an error could repeat it without end.
            if (rc < 0) return !draining;
            // A stream whose layout changes midway keeps only the frames of its first layout.
            if (frame->ch_layout.nb_channels == channels && frame->sample_rate == sample_rate)
                append_frame(frame, channels, block);
            av_frame_unref(frame);
        }
    }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
AudioDecoder::~AudioDecoder() = default;

namespace {

// Feeds FFmpeg from the ByteStream. An error's text is stored before the generic EIO is returned,
// so that open_container can report it.
int read_stream_packet(void* opaque, std::uint8_t* buf, int size) {
    auto& d = *static_cast<AudioDecoder::Impl*>(opaque);
    auto got = d.bytes->read(std::span<std::uint8_t>(buf, static_cast<std::size_t>(size)));
    if (!got) {
        d.read_error = got.error();
        return AVERROR(EIO);
    }
    return *got == 0 ? AVERROR_EOF : static_cast<int>(*got);
}

// Opens the container on d's I/O context and its first audio stream's decoder. A failure while the
// stream had a read error says the read error.
Result<std::unique_ptr<AudioDecoder::Impl>> open_container(std::unique_ptr<AudioDecoder::Impl> d, const char* url);

}  // namespace

Result<std::unique_ptr<AudioDecoder>> AudioDecoder::open(SoundFile file) {
    using R = Result<std::unique_ptr<AudioDecoder>>;
    quiet_av_log();
    auto d = std::make_unique<Impl>();
    // Read before the move, which leaves `file` holding -1.
    d->fd = file.fd();
    d->file = std::move(file);

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer) return R::failure(av_error_text(AVERROR(ENOMEM)));
    // The 0 makes the context read-only. &d->fd stays valid after d is moved on, because the Impl
    // itself stays in place.
    d->io = avio_alloc_context(buffer, kIoBufferBytes, 0, &d->fd, read_packet, nullptr, seek_file);
    if (!d->io) {
        // The buffer has no owner until the context exists, so it is freed by hand here; from then
        // on ~Impl frees it.
        av_free(buffer);
        return R::failure(av_error_text(AVERROR(ENOMEM)));
    }
    // With no name given, the format is found from the content alone.
    auto opened = open_container(std::move(d), nullptr);
    if (!opened) return R::failure(opened.error());
    return R(std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(*opened))));
}

Result<std::unique_ptr<AudioDecoder>> AudioDecoder::open_stream(std::shared_ptr<ByteStream> bytes,
                                                                std::string_view extension, std::string_view mime) {
    using R = Result<std::unique_ptr<AudioDecoder>>;
    quiet_av_log();
    auto d = std::make_unique<Impl>();
    d->bytes = std::move(bytes);
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer) return R::failure(av_error_text(AVERROR(ENOMEM)));
    // Without a seek callback the container has to be read front to back.
    d->io = avio_alloc_context(buffer, kIoBufferBytes, 0, d.get(), read_stream_packet, nullptr, nullptr);
    if (!d->io) {
        av_free(buffer);
        return R::failure(av_error_text(AVERROR(ENOMEM)));
    }
    d->io->seekable = 0;
    if (!mime.empty()) av_opt_set(d->io, "mime_type", std::string(mime).c_str(), AV_OPT_SEARCH_CHILDREN);
    // Only a hint for the format search: "mp3" gives "stream.mp3", but nothing is opened by that
    // name, as the bytes come from d->io.
    const std::string url = extension.empty() ? std::string("stream") : "stream." + std::string(extension);
    auto opened = open_container(std::move(d), url.c_str());
    if (!opened) return R::failure(opened.error());
    return R(std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(*opened))));
}

namespace {

Result<std::unique_ptr<AudioDecoder::Impl>> open_container(std::unique_ptr<AudioDecoder::Impl> d, const char* url) {
    using R = Result<std::unique_ptr<AudioDecoder::Impl>>;
    // A stored read error takes precedence, since FFmpeg's own text would only describe the
    // failure that followed from it.
    const auto fail = [&d](std::string text) { return R::failure(d->read_error.empty() ? std::move(text) : d->read_error); };
    d->format = avformat_alloc_context();
    if (!d->format) return fail(av_error_text(AVERROR(ENOMEM)));
    d->format->pb = d->io;
    // Marks the I/O context as ours, so closing the container leaves it for ~Impl to free.
    d->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure FFmpeg frees the format context and sets d->format to null, so ~Impl does not
    // free it again.
    if (int rc = avformat_open_input(&d->format, url, nullptr, nullptr); rc < 0) return fail(av_error_text(rc));
    // Reads and may decode some packets, because not every container states the codec parameters
    // in its header.
    if (int rc = avformat_find_stream_info(d->format, nullptr); rc < 0) return fail(av_error_text(rc));

    const AVCodec* codec = nullptr;
    d->stream = av_find_best_stream(d->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // This code is negative too, so it must be tested before the general check to give its more
    // exact text.
    if (d->stream == AVERROR_DECODER_NOT_FOUND) return fail("no decoder for the audio stream");
    if (d->stream < 0 || !codec) return fail("no audio stream found");
    // Lets the demuxer drop packets of the other streams, such as cover art, instead of returning
    // them.
    for (unsigned i = 0; i < d->format->nb_streams; ++i)
        if (static_cast<int>(i) != d->stream) d->format->streams[i]->discard = AVDISCARD_ALL;

    d->codec = avcodec_alloc_context3(codec);
    if (!d->codec) return fail(av_error_text(AVERROR(ENOMEM)));
    if (int rc = avcodec_parameters_to_context(d->codec, d->format->streams[d->stream]->codecpar); rc < 0)
        return fail(av_error_text(rc));
    if (int rc = avcodec_open2(d->codec, codec, nullptr); rc < 0) return fail(av_error_text(rc));
    // Taken after avcodec_open2, since opening the codec can still settle or correct these values.
    d->channels = d->codec->ch_layout.nb_channels;
    d->sample_rate = d->codec->sample_rate;
    if (d->sample_rate <= 0) return fail("the audio stream has no sample rate");
    // The upper limit lets channels() narrow the count to 16 bits without loss.
    if (d->channels <= 0 || d->channels > 65535) return fail("the audio stream has no channels");

    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->packet || !d->frame) return fail(av_error_text(AVERROR(ENOMEM)));
    return R(std::move(d));
}

}  // namespace

std::uint32_t AudioDecoder::sample_rate() const { return static_cast<std::uint32_t>(impl_->sample_rate); }
std::uint16_t AudioDecoder::channels() const { return static_cast<std::uint16_t>(impl_->channels); }

// Prefers the audio stream's own duration, counted in its time base: 441000 ticks of 1/44100 s
// give 10 seconds. Otherwise it uses the container's, counted in microseconds, so 2500000 gives
// 2.5. Zero, negative or unset durations count as unknown.
std::optional<double> AudioDecoder::total_duration() const {
    const AVStream* s = impl_->format->streams[impl_->stream];
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0 && s->time_base.den > 0)
        return static_cast<double>(s->duration) * av_q2d(s->time_base);
    if (impl_->format->duration != AV_NOPTS_VALUE && impl_->format->duration > 0)
        return static_cast<double>(impl_->format->duration) / AV_TIME_BASE;
    return std::nullopt;
}

// Loops because a packet need not yield samples: codecs may hold frames back, and damaged packets
// give none. The last samples can arrive in the same pass that sets `done`; they are returned now,
// and the next call finds `done` set and returns an empty span.
std::span<const float> AudioDecoder::next_block() {
    Impl& d = *impl_;
    d.block.clear();
    while (d.block.empty() && !d.done) {
        if (d.draining) {
            if (!d.receive_frames()) d.done = true;
            continue;
        }
        const int rc = av_read_frame(d.format, d.packet);
        if (rc < 0) {
            // The end of the file, or a read error (a truncated file): flush what the codec holds.
            avcodec_send_packet(d.codec, nullptr);
            d.draining = true;
            continue;
        }
        if (d.packet->stream_index == d.stream) {
            // receive_frames empties the codec after each accepted packet, so it has room for this
            // one. The codec keeps its own reference to the data, so the packet can be released at
            // once.
            const int sent = avcodec_send_packet(d.codec, d.packet);
            av_packet_unref(d.packet);
            if (sent < 0) continue;  // a damaged packet
            if (!d.receive_frames()) d.done = true;
        } else {
            av_packet_unref(d.packet);
        }
    }
    return d.block;
}

std::vector<float> collect_samples(AudioDecoder& decoder, const std::function<void(double)>& on_fraction) {
    std::vector<float> out;
    double expected = 0;
    // A stated duration of a day or more is ignored, so that a false header cannot cause a huge
    // reservation; `expected` then stays 0 and no progress is reported.
    if (auto seconds = decoder.total_duration(); seconds && *seconds > 0 && *seconds < 24 * 3600.0) {
        expected = *seconds * decoder.sample_rate() * decoder.channels();
        // The slack avoids a reallocation when the file runs slightly longer than stated. Ten
        // seconds of stereo at 48000 Hz expect 960000 samples and reserve 973696.
        out.reserve(static_cast<std::size_t>(expected * 1.01) + 4096);
    }
    for (auto block = decoder.next_block(); !block.empty(); block = decoder.next_block()) {
        const std::size_t base = out.size();
        out.insert(out.end(), block.begin(), block.end());
        // Only the newly added part is passed on; earlier blocks have been through this already.
        records::sanitize_samples(std::span<float>(out).subspan(base));
        // Capped because a file can hold more audio than its container states.
        if (on_fraction && expected > 0) on_fraction(std::min(1.0, static_cast<double>(out.size()) / expected));
    }
    return out;
}

// The open descriptor moves into the decoder, which closes it when it goes out of scope, on
// failure as well.
Result<DecodedFile> read_whole_sound(const std::filesystem::path& path, std::string_view decode_failure,
                                     const std::function<void(double)>& on_fraction) {
    using R = Result<DecodedFile>;
    auto file = open_sound_file(path);
    if (!file) return R::failure("Failed to open file: " + file.error());
    auto decoder = AudioDecoder::open(std::move(*file));
    if (!decoder) return R::failure(std::string(decode_failure) + decoder.error());
    DecodedFile out{collect_samples(**decoder, on_fraction), (*decoder)->sample_rate(), (*decoder)->channels(),
                    (*decoder)->total_duration()};
    // Reached when the container and codec opened but no frame could be used, for example in a
    // file cut off after its header.
    if (out.samples.empty()) return R::failure("Audio file contains no samples");
    return out;
}

}  // namespace tsn::sound
