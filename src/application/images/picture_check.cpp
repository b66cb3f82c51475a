#include "application/images/picture_check.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <csetjmp>
#include <cstdio>
#include <ctime>

#include <jpeglib.h>
#include <jerror.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_MAX_DIMENSIONS (1 << 16)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tsn::images {
namespace {

enum class Kind { Jpeg, Png, Gif, Webp, Other };

bool starts_with(std::span<const std::uint8_t> data, std::size_t at, std::string_view magic) {
    return data.size() >= at + magic.size() && std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

Kind kind_of(std::span<const std::uint8_t> data) {
    if (starts_with(data, 0, "\xFF\xD8\xFF")) return Kind::Jpeg;
    if (starts_with(data, 0, "\x89PNG\r\n\x1A\n")) return Kind::Png;
    if (starts_with(data, 0, "GIF87a") || starts_with(data, 0, "GIF89a")) return Kind::Gif;
    if (starts_with(data, 0, "RIFF") && starts_with(data, 8, "WEBP")) return Kind::Webp;
    return Kind::Other;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The processor time this thread spent since the check began, against its budget.
class Budget {
public:
    explicit Budget(std::chrono::nanoseconds allowed) : allowed_(allowed), start_(now()) {}
    bool spent() const { return now() - start_ >= allowed_; }

private:
    static std::chrono::nanoseconds now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
    std::chrono::nanoseconds allowed_, start_;
};

// The size a PNG's or a GIF's header states, read before any decoder sees it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> stated_size(Kind kind, std::span<const std::uint8_t> data) {
    if (kind == Kind::Png && data.size() >= 24 && starts_with(data, 12, "IHDR"))
        return std::pair<std::uint64_t, std::uint64_t>{be32(&data[16]), be32(&data[20])};
    if (kind == Kind::Gif && data.size() >= 10)
        return std::pair<std::uint64_t, std::uint64_t>{data[6] | data[7] << 8, data[8] | data[9] << 8};
    return std::nullopt;
}

// Whether a PNG's chunks, up to its end chunk, lie within the file. stb_image 2.27 makes room for a
// chunk's stated length before it reads it, up to gigabytes for a few bytes.
bool png_chunks_fit(std::span<const std::uint8_t> data) {
    for (std::size_t at = 8; at + 8 <= data.size();) {
        if (starts_with(data, at + 4, "IEND")) return true;
        const std::size_t next = at + 12 + std::size_t{be32(&data[at])};
        if (next > data.size()) return false;
        at = next;
    }
    return true;
}

// A PNG without its image data chunks of no bytes, when it has any: stb_image 2.27 copies such a
// first chunk into a buffer it has not made yet (a null pointer). They hold nothing.
std::optional<std::vector<std::uint8_t>> png_without_empty_data(std::span<const std::uint8_t> data) {
    const auto empty_data = [&](std::size_t at) { return be32(&data[at]) == 0 && starts_with(data, at + 4, "IDAT"); };
    const auto next = [&](std::size_t at) { return at + 12 + std::size_t{be32(&data[at])}; };
    bool any = false;
    for (std::size_t at = 8; at + 12 <= data.size() && !any; at = next(at)) any = empty_data(at);
    if (!any) return std::nullopt;
    std::vector<std::uint8_t> out(data.begin(), data.begin() + 8);
    std::size_t at = 8;
    while (at + 12 <= data.size()) {
        const std::size_t end = std::min(next(at), data.size());
        if (!empty_data(at)) out.insert(out.end(), data.begin() + at, data.begin() + end);
        at = end;
    }
    out.insert(out.end(), data.begin() + at, data.end());
    return out;
}

std::string damaged(const char* why) {
    return std::string("The picture is damaged and cannot be shown (") + why + "). The pad keeps its picture.";
}

constexpr const char* kTooManyBytes = "Image too large. Maximum size is 10MB.";
const std::string kTooSlow = "The picture takes too long to decode. The pad keeps its picture.";

std::optional<std::string> too_much_memory(const std::string& size, std::uint64_t bytes, const PictureLimits& limits) {
    if (bytes <= limits.max_decoded_bytes) return std::nullopt;
    return "The picture is too large: " + size + " need more than " + std::to_string(limits.max_decoded_bytes >> 20) +
           " MB to decode. The pad keeps its picture.";
}

std::optional<std::string> too_large(std::uint64_t width, std::uint64_t height, const PictureLimits& limits,
                                     std::uint64_t bytes_per_pixel = 4) {
    if (width == 0 || height == 0) return damaged("no pixels");
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (width * height > limits.max_pixels)
        return "The picture is too large: " + size + ", more than " + std::to_string(limits.max_pixels / 1'000'000) +
               " million. The pad keeps its picture.";
    return too_much_memory(size, width * height * bytes_per_pixel, limits);
}

// The bytes of a PNG's filtered rows, as its header states them; nothing for a header no decoder
// takes. Its width and height are within the pixel limit.
std::optional<std::uint64_t> png_row_bytes(std::span<const std::uint8_t> data) {
    if (data.size() < 29) return std::nullopt;
    const std::uint64_t width = be32(&data[16]), height = be32(&data[20]);
    const int depth = data[24], color = data[25], interlace = data[28];
    static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    if (color > 6 || kChannels[color] == 0 || depth == 0 || depth > 16 || interlace > 1) return std::nullopt;
    const std::uint64_t bits = std::uint64_t(kChannels[color]) * depth;
    const auto rows = [&](std::uint64_t w, std::uint64_t h) { return w && h ? h * (1 + (w * bits + 7) / 8) : 0; };
    if (!interlace) return rows(width, height);
    static constexpr int kX[] = {0, 4, 0, 2, 0, 1, 0}, kY[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr int kDx[] = {8, 8, 4, 4, 2, 2, 1}, kDy[] = {8, 8, 8, 4, 4, 2, 2};
    std::uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        const auto across = [](std::uint64_t n, int at, int step) { return n > std::uint64_t(at) ? (n - at + step - 1) / step : 0; };
        total += rows(across(width, kX[p], kDx[p]), across(height, kY[p], kDy[p]));
    }
    return total;
}

// Inflates a PNG's image data into a scratch buffer, to find data that holds more than the rows
// its header states: stb_image 2.27 keeps all of it, a gigabyte for a 1 x 1 picture. Data zlib
// does not take is left to stb_image to judge. Its chunks lie within the file.
std::optional<std::string> png_data_fault(std::span<const std::uint8_t> data, std::uint64_t row_bytes,
                                          const Budget& budget) {
    // Some encoders leave a little over; nothing legitimate leaves more than this.
    constexpr std::uint64_t kSlack = 1 << 16;
    z_stream z{};
    bool started = false, raw = false;
    std::vector<Bytef> scratch(1 << 16);
    std::optional<std::string> fault;
    for (std::size_t at = 8; at + 12 <= data.size() && !fault;) {
        const std::uint32_t length = be32(&data[at]);
        if (starts_with(data, at + 4, "IEND")) break;
        if (starts_with(data, at + 4, "CgBI")) raw = true;  // Apple's variant: deflate without zlib's wrapper
        if (starts_with(data, at + 4, "IDAT") && length > 0) {
            if (!started && inflateInit2(&z, raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) return std::nullopt;
            started = true;
            z.next_in = const_cast<Bytef*>(&data[at + 8]);
            z.avail_in = length;
            int r = Z_OK;
            while (z.avail_in > 0 && r == Z_OK) {
                z.next_out = scratch.data();
                z.avail_out = static_cast<uInt>(scratch.size());
                r = inflate(&z, Z_NO_FLUSH);
                if (z.total_out > row_bytes + kSlack) fault = damaged("its pixel data is larger than its pixels");
                else if (budget.spent()) fault = kTooSlow;
                if (fault) break;
            }
            if (r != Z_OK) break;  // the end of the data, or data zlib does not take
        }
        at += 12 + std::size_t{length};
    }
    if (started) inflateEnd(&z);
    return fault;
}

// libjpeg-turbo for JPEG: stb_image 2.27's JPEG decoder reads and writes past its Huffman tables
// on damaged files.
struct JpegErrors {
    jpeg_error_mgr base;
    jpeg_progress_mgr progress;
    std::jmp_buf escape;
    bool cut = false;
    enum class Stop { None, Scans, Time } stop = Stop::None;
    int max_scans = 0;
    const Budget* budget = nullptr;
    char text[JMSG_LENGTH_MAX] = {};
};

enum class JpegRead { Whole, TooLarge, Cut, Failed };

// What the decoder keeps of the whole picture: a progressive or multi-scan file all its
// coefficients, 2 bytes a sample, each component in whole blocks of its sampling.
std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& info) {
    if (!info.progressive_mode && info.comps_in_scan >= info.num_components) return 0;
    std::uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const auto round_up = [](std::uint64_t n, std::uint64_t to) { return to ? (n + to - 1) / to * to : n; };
        bytes += round_up(comp.width_in_blocks, comp.h_samp_factor) * round_up(comp.height_in_blocks, comp.v_samp_factor) *
                 DCTSIZE2 * sizeof(JCOEF);
    }
    return bytes;
}

// Holds no object with a destructor: a failure leaves by longjmp.
JpegRead read_jpeg(jpeg_decompress_struct& info, JpegErrors& errors, std::span<const std::uint8_t> data,
                   const PictureLimits& limits) {
    if (setjmp(errors.escape)) return JpegRead::Failed;
    // A bound behind the one below: what the decoder holds beyond it fails the decode.
    info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limits.max_decoded_bytes + (16 << 20), LONG_MAX));
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    const std::uint64_t pixels = std::uint64_t{info.image_width} * info.image_height;
    if (pixels > limits.max_pixels || pixels * 4 > limits.max_decoded_bytes ||
        jpeg_coefficient_bytes(info) > limits.max_decoded_bytes)
        return JpegRead::TooLarge;
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height && !errors.cut) jpeg_read_scanlines(&info, row, 1);
    if (errors.cut) return JpegRead::Cut;
    jpeg_finish_decompress(&info);
    return JpegRead::Whole;
}

std::optional<std::string> jpeg_fault(std::span<const std::uint8_t> data, const PictureLimits& limits,
                                      const Budget& budget) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    errors.max_scans = limits.max_scans;
    errors.budget = &budget;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = [](j_common_ptr c) {
        auto* e = reinterpret_cast<JpegErrors*>(c->err);
        c->err->format_message(c, e->text);
        std::longjmp(e->escape, 1);
    };
    // Warnings pass (many cameras write stray bytes), but not data that ends before the picture.
    errors.base.emit_message = [](j_common_ptr c, int level) {
        if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(c->err)->cut = true;
    };
    // Called for every row of blocks the decoder reads and every row it gives: a file that repeats
    // its scans, each a pass over the whole picture, stops at the limit or when its time is up.
    errors.progress.progress_monitor = [](j_common_ptr c) {
        auto* e = reinterpret_cast<JpegErrors*>(c->err);
        if (reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > e->max_scans) e->stop = JpegErrors::Stop::Scans;
        else if (e->budget->spent()) e->stop = JpegErrors::Stop::Time;
        if (e->stop != JpegErrors::Stop::None) std::longjmp(e->escape, 1);
    };
    jpeg_create_decompress(&info);
    info.progress = &errors.progress;
    const JpegRead read = read_jpeg(info, errors, data, limits);
    std::optional<std::string> fault;
    if (read == JpegRead::Failed) fault = damaged(errors.text);
    if (read == JpegRead::Failed && errors.stop == JpegErrors::Stop::Scans)
        fault = "The picture takes too long to decode: it has more than " + std::to_string(limits.max_scans) +
                " scans. The pad keeps its picture.";
    if (read == JpegRead::Failed && errors.stop == JpegErrors::Stop::Time) fault = kTooSlow;
    if (read == JpegRead::Cut) fault = damaged("the data ends before the picture does");
    if (read == JpegRead::TooLarge) {
        const std::string size = std::to_string(info.image_width) + " x " + std::to_string(info.image_height) + " pixels";
        fault = too_large(info.image_width, info.image_height, limits);
        if (!fault) fault = too_much_memory(size, jpeg_coefficient_bytes(info), limits);
    }
    jpeg_destroy_decompress(&info);
    return fault;
}

std::optional<std::string> webp_fault(std::span<const std::uint8_t> data, const PictureLimits& limits) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return damaged("bad WebP header");
    if (auto big = too_large(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), limits))
        return big;
    if (!features.has_animation) {
        int w = 0, h = 0;
        std::uint8_t* pixels = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
        if (!pixels) return damaged("bad WebP data");
        WebPFree(pixels);
        return std::nullopt;
    }
    // An animation shows from its first frame.
    WebPData whole{data.data(), data.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return damaged("WebP decoder");
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
    if (!decoder) return damaged("bad WebP animation");
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    const bool ok = WebPAnimDecoderGetNext(decoder, &frame, &timestamp) != 0;
    WebPAnimDecoderDelete(decoder);
    return ok ? std::nullopt : std::optional(damaged("bad WebP frame"));
}

}  // namespace

std::optional<std::string> picture_fault(std::span<const std::uint8_t> data, const PictureLimits& limits) {
    const Budget budget(limits.time_budget);
    if (data.size() > limits.max_file_bytes) return std::string(kTooManyBytes);
    const Kind kind = kind_of(data);
    if (kind == Kind::Other) return "This file is not a JPG, PNG, WebP or GIF picture. The pad keeps its picture.";
    if (kind == Kind::Webp) return webp_fault(data, limits);
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) return damaged("too long");
    if (kind == Kind::Jpeg) return jpeg_fault(data, limits, budget);
    // 16 bits a sample take twice the room.
    const std::uint64_t bytes_per_pixel = kind == Kind::Png && data.size() > 24 && data[24] == 16 ? 8 : 4;
    if (auto stated = stated_size(kind, data))
        if (auto big = too_large(stated->first, stated->second, limits, bytes_per_pixel)) return big;
    if (kind == Kind::Png && !png_chunks_fit(data)) return damaged("a part of it runs past the end of the file");
    if (kind == Kind::Png)
        if (auto rows = png_row_bytes(data))
            if (auto fault = png_data_fault(data, *rows, budget)) return fault;
    std::optional<std::vector<std::uint8_t>> cleaned;
    if (kind == Kind::Png && (cleaned = png_without_empty_data(data))) data = *cleaned;
    const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
    const int length = static_cast<int>(data.size());
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(bytes, length, &w, &h, &channels)) return damaged(stbi_failure_reason());
    if (auto big = too_large(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), limits, bytes_per_pixel)) return big;
    stbi_uc* pixels = stbi_load_from_memory(bytes, length, &w, &h, &channels, 0);
    if (!pixels) return damaged(stbi_failure_reason());
    stbi_image_free(pixels);
    return std::nullopt;
}

}  // namespace tsn::images
