#include "application/images/picture_check.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#include <webp/decode.h>
#include <webp/demux.h>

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

std::optional<std::string> too_large(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    if (width == 0 || height == 0) return damaged("no pixels");
    if (width * height <= max_pixels) return std::nullopt;
    return "The picture is too large: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than " + std::to_string(max_pixels / 1'000'000) + " million. The pad keeps its picture.";
}

// libjpeg-turbo for JPEG: stb_image 2.27's JPEG decoder reads and writes past its Huffman tables
// on damaged files.
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf escape;
    bool cut = false;
    char text[JMSG_LENGTH_MAX] = {};
};

enum class JpegRead { Whole, TooLarge, Cut, Failed };

// Holds no object with a destructor: a failure leaves by longjmp.
JpegRead read_jpeg(jpeg_decompress_struct& info, JpegErrors& errors, std::span<const std::uint8_t> data,
                   std::uint64_t max_pixels) {
    if (setjmp(errors.escape)) return JpegRead::Failed;
    info.mem->max_memory_to_use = 1ull << 30;
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    if (std::uint64_t{info.image_width} * info.image_height > max_pixels) return JpegRead::TooLarge;
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height && !errors.cut) jpeg_read_scanlines(&info, row, 1);
    if (errors.cut) return JpegRead::Cut;
    jpeg_finish_decompress(&info);
    return JpegRead::Whole;
}

std::optional<std::string> jpeg_fault(std::span<const std::uint8_t> data, std::uint64_t max_pixels) {
    jpeg_decompress_struct info;
    JpegErrors errors;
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
    jpeg_create_decompress(&info);
    const JpegRead read = read_jpeg(info, errors, data, max_pixels);
    std::optional<std::string> fault;
    if (read == JpegRead::Failed) fault = damaged(errors.text);
    if (read == JpegRead::Cut) fault = damaged("the data ends before the picture does");
    if (read == JpegRead::TooLarge) fault = too_large(info.image_width, info.image_height, max_pixels);
    jpeg_destroy_decompress(&info);
    return fault;
}

std::optional<std::string> webp_fault(std::span<const std::uint8_t> data, std::uint64_t max_pixels) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return damaged("bad WebP header");
    if (auto big = too_large(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), max_pixels))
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

std::optional<std::string> picture_fault(std::span<const std::uint8_t> data, std::uint64_t max_pixels) {
    const Kind kind = kind_of(data);
    if (kind == Kind::Other) return "This file is not a JPG, PNG, WebP or GIF picture. The pad keeps its picture.";
    if (kind == Kind::Webp) return webp_fault(data, max_pixels);
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) return damaged("too long");
    if (kind == Kind::Jpeg) return jpeg_fault(data, max_pixels);
    if (auto stated = stated_size(kind, data))
        if (auto big = too_large(stated->first, stated->second, max_pixels)) return big;
    if (kind == Kind::Png && !png_chunks_fit(data)) return damaged("a part of it runs past the end of the file");
    std::optional<std::vector<std::uint8_t>> cleaned;
    if (kind == Kind::Png && (cleaned = png_without_empty_data(data))) data = *cleaned;
    const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
    const int length = static_cast<int>(data.size());
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(bytes, length, &w, &h, &channels)) return damaged(stbi_failure_reason());
    if (auto big = too_large(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), max_pixels)) return big;
    stbi_uc* pixels = stbi_load_from_memory(bytes, length, &w, &h, &channels, 0);
    if (!pixels) return damaged(stbi_failure_reason());
    stbi_image_free(pixels);
    return std::nullopt;
}

}  // namespace tsn::images
