// The pad picture commands and the names that pads refer to.
#include "command_fixture.hpp"

#include "application/images/picture_check.hpp"

#include <chrono>
#include <regex>
#include <malloc.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace commands_test {
namespace {

using tsn::images::referenced_image_names;
using Names = std::set<std::string>;

// `bytes` goes in as JSON text that is already finished, such as "[1]", while the pad and the
// ending are quoted and escaped here.
std::string save_args(const std::string& pad, const std::string& bytes, const std::string& ext) {
    return R"({"padId":)" + Value(pad).dump() + R"(,"imageData":)" + bytes + R"(,"extension":)" + Value(ext).dump() +
           "}";
}

// Sorted, because a directory is walked in no fixed order and the tests compare whole lists.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using Bytes = std::vector<std::uint8_t>;

// A picture of `w` x `h` noisy pixels (RGBA), so that a damaged stream shows.
Bytes pixels(int w, int h, unsigned seed = 1) {
    Bytes out(static_cast<std::size_t>(w) * h * 4);
    // A linear congruential generator: the same seed gives the same pixels on each run. The byte
    // is taken from bits 16 to 23, as the lowest bits of such a generator repeat after a few
    // steps.
    for (auto& b : out) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    return out;
}

// A picture file of the given kind in memory; an unknown kind gives no bytes. The GIF is a fixed
// one and ignores the size and the seed.
Bytes encoded(const char* kind, int w = 32, int h = 24, unsigned seed = 1) {
    const Bytes rgba = pixels(w, h, seed);
    Bytes out;
    // The writer may hand over its output in several pieces, so each is appended.
    auto sink = [](void* to, void* data, int size) {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<Bytes*>(to)->insert(static_cast<Bytes*>(to)->end(), bytes, bytes + size);
    };
    const std::string k = kind;
    if (k == "png") stbi_write_png_to_func(sink, &out, w, h, 4, rgba.data(), w * 4);
    if (k == "jpg") stbi_write_jpg_to_func(sink, &out, w, h, 4, rgba.data(), 90);
    if (k == "webp") {
        std::uint8_t* webp = nullptr;
        const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &webp);
        // The encoder allocates the buffer, so it is copied out and given back with WebPFree.
        out.assign(webp, webp + n);
        WebPFree(webp);
    }
    if (k == "gif") {  // 1 x 1
        // The literal is split before the D because D is a hex digit: "\x02D" would be read as a
        // single escape.
        const char gif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00"
                           "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;";
        // The array's size counts the zeros inside the picture, which a string length would stop
        // at; the 1 taken off is the literal's own terminator.
        out.assign(gif, gif + sizeof gif - 1);
    }
    return out;
}

std::string array_text(const Bytes& bytes) { return Value(bytes).dump(); }

// Writes the highest byte first, as PNG does: 5000 becomes 00 00 13 88. The four bytes at `at`
// must already exist.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Headers that claim far more pixels than the bytes hold.
Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
    // The width sits at 16, after 8 bytes of signature, 4 of length and 4 of chunk type. The
    // chunk's checksum stays that of the real size, so it no longer matches.
    Bytes b = encoded("png");
    put_be32(b, 16, w);  // IHDR's width and height
    put_be32(b, 20, h);
    return b;
}

Bytes jpeg_claiming(std::uint16_t w, std::uint16_t h, bool progressive_full_colour = false) {
    // SOI, a baseline frame header of three components, a scan header, then EOI.
    Bytes b{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8),
            std::uint8_t(w), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x0C,
            0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00, 0xFF, 0xD9};
    // A progressive decoder has to keep the coefficients of the whole picture between scans. At 2
    // bytes each and three full components, 6000 x 5000 needs 180 MB, although its 30 million
    // pixels are under the pixel limit.
    if (progressive_full_colour) {
        b[3] = 0xC2;     // a progressive frame
        b[13] = 0x11;    // no subsampling
        b[34] = 0x00;    // the first scan: DC only
    }
    return b;
}

// Needs a JPEG that has a scan and ends in its two-byte end marker. The copies go in before that
// marker, and with no repeats the bytes come back unchanged.
Bytes with_last_scan_repeated(Bytes jpeg, int repeats) {
    // Walks back from the end marker to the last FF DA. Compressed data cannot hold that pair,
    // since an FF byte in it is followed by 00 or a restart marker.
    std::size_t last = jpeg.size() - 2;
    while (!(jpeg[last] == 0xFF && jpeg[last + 1] == 0xDA)) --last;
    const Bytes scan(jpeg.begin() + static_cast<std::ptrdiff_t>(last), jpeg.end() - 2);
    Bytes out(jpeg.begin(), jpeg.end() - 2);
    out.reserve(jpeg.size() + scan.size() * static_cast<std::size_t>(repeats));
    for (int i = 0; i < repeats; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// A baseline JPEG of noise, as a camera's photo is to its encoder: w x h, its colour halved.
Bytes photo(int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // Starting from null and 0 makes the library allocate the buffer and grow it as needed. Both
    // values are final only after jpeg_finish_compress, and the buffer is then released with free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    jpeg_start_compress(&c, TRUE);
    // One row's worth of noise serves the whole picture: each line reads it from a start 131 bytes
    // further on, wrapping at its end, so lines differ without w x h random pixels being made.
    const Bytes noise = pixels(w, 1, 7);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(w) * 3);
    while (c.next_scanline < c.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = noise[(i * 7 + c.next_scanline * 131) % noise.size()];
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&c);
    return out;
}

// A progressive JPEG of w x h smooth pixels; its last scan (a refinement of every coefficient)
// repeated `repeats` more times, each a pass over the whole picture for the decoder.
Bytes progressive_jpeg(int w, int h, int repeats = 0, bool flat = false) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // Sets up the usual series of progressive scans; it has to follow the defaults and precede the
    // start of compression.
    jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(w) * 3);
    while (c.next_scanline < c.image_height) {
        // Flat grey of 128 is the zero level of JPEG, so its coefficients are all zero and a scan
        // over a huge picture takes few bytes. Otherwise red ramps along the row, and green and
        // blue also shift with the line.
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) row[x * 3 + k] = static_cast<JSAMPLE>(flat ? 128 : (x + c.next_scanline * k) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&c);
    return with_last_scan_repeated(std::move(out), repeats);
}

// `type` must point at four characters. The length field counts the data alone, without the type
// or the checksum.
Bytes png_chunk(const char* type, const Bytes& data) {
    Bytes out(4);
    put_be32(out, 0, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), data.data(), static_cast<uInt>(data.size()));
    out.resize(out.size() + 4);
    put_be32(out, out.size() - 4, static_cast<std::uint32_t>(crc));
    return out;
}

// A 1 x 1 grey PNG whose pixel data is `raw` bytes of zeros: its one row and the rest.
Bytes png_inflating_to(std::uint64_t raw) {
    // Width, height and depth are filled in; the zeros left over mean grey, the standard
    // compression and filter, and no interlacing. The single row is then 2 bytes, a filter type
    // and one pixel, and whatever `raw` has beyond that is excess.
    Bytes header(13, 0);
    put_be32(header, 0, 1);
    put_be32(header, 4, 1);
    header[8] = 8;  // 8 bits of grey
    Bytes packed;
    z_stream z{};
    deflateInit(&z, 9);
    // The same megabyte of zeros is fed in again and again, so 1 GiB of pixel data takes 1024
    // rounds and is never held in memory.
    const Bytes zeros(1 << 20, 0);
    Bytes out(1 << 16);
    for (std::uint64_t left = raw;;) {
        const std::uint64_t now = std::min<std::uint64_t>(left, zeros.size());
        left -= now;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(now);
        int r;
        // A full output buffer means that more may be waiting, so the block is drained before the
        // next is fed. On the last block the loop runs on until the stream reports its end.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            r = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
            packed.insert(packed.end(), out.data(), z.next_out);
        } while (z.avail_out == 0 || (!left && r != Z_STREAM_END));
        if (!left) break;
    }
    deflateEnd(&z);
    Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& c : {png_chunk("IHDR", header), png_chunk("IDAT", packed), png_chunk("IEND", {})})
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

// A Huffman table of 16 x 255 codes, where a JPEG may have 256.
Bytes jpeg_with_huge_table() {
    Bytes b{0xFF, 0xD8, 0xFF, 0xC4, 0x10, 0x13, 0x00};
    b.insert(b.end(), 16, 0xFF);
    b.insert(b.end(), 16 * 255, 0x01);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

Bytes gif_claiming(std::uint16_t w, std::uint16_t h) {
    // Only the logical screen changes, and the one frame stays 1 x 1. GIF stores these two sizes
    // low byte first, unlike PNG and JPEG.
    Bytes b = encoded("gif");
    b[6] = std::uint8_t(w), b[7] = std::uint8_t(w >> 8), b[8] = std::uint8_t(h), b[9] = std::uint8_t(h >> 8);
    return b;
}

Bytes webp_claiming(std::uint32_t w, std::uint32_t h) {
    // RIFF/WEBP with an extended header for an animation on a canvas of w x h, and no frame.
    Bytes b{'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0};
    // The canvas is stored as each size minus one in three bytes, lowest first: 16384 becomes FF
    // 3F 00. The 22 in the RIFF header counts "WEBP", the 8 bytes of chunk header and these 10 of
    // content.
    for (std::uint32_t v : {w - 1, h - 1})
        for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// A data chunk of no bytes before the first with the pixels, as a few encoders write.
Bytes png_with_empty_data() {
    Bytes b = encoded("png");
    // A length of zero, the type, and the checksum of the type alone. It goes in at 33: 8 bytes of
    // signature and 25 of header chunk, which are 13 of data and 12 around them.
    const Bytes empty{0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
    b.insert(b.begin() + 33, empty.begin(), empty.end());  // after the header chunk
    return b;
}

// `keep` must not exceed the size, or zeros would be added instead.
Bytes cut(Bytes b, std::size_t keep) {
    b.resize(keep);
    return b;
}

// XOR with a value other than zero changes each byte in the range, so none stays right by chance.
// The range is clipped to the data.
Bytes flipped(Bytes b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < b.size(); ++i) b[i] ^= 0x5A;
    return b;
}

// A negative age puts the file's time in the future.
void touch(const fs::path& path, std::chrono::seconds age) {
    tsn::sound::testing::write_text(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(PadImages, SaveWritesTheNewPictureThenRemovesTheOthers) {
    CommandFixture f;
    const fs::path images = f.data / "images";
    const Bytes png = encoded("png");
    const std::string name = f.value_of("save_pad_image", save_args("p1", array_text(png), ".png"));
    EXPECT_TRUE(std::regex_match(name, std::regex("p1-[0-9a-f]{8}\\.png"))) << name;
    EXPECT_EQ(f.value_of("save_pad_image", save_args("p1", array_text(png), "png")), name);  // same bytes, same name
    // The bytes as the window sends them, beside the arguments.
    const auto attached = tsn::test::call_and_wait(f.dispatcher, "save_pad_image", R"({"padId":"p1","extension":"png"})",
                                                   false, png);
    EXPECT_EQ(attached.json, Value(name).dump());
    EXPECT_EQ(tsn::sound::testing::read_bytes(images / name), png);

    // Two strays: one of the same pad under another ending, which the next save has to remove, and
    // one of pad p10, whose name also begins with "p1" and has to stay.
    touch(images / "p1-aaaabbbb.jpg", std::chrono::seconds(0));
    touch(images / "p10-aaaabbbb.jpg", std::chrono::seconds(0));
    // Other pixels give another name, and the ending keeps the case it was sent in.
    const std::string upper = f.value_of("save_pad_image", save_args("p1", array_text(encoded("png", 8, 8)), "PNG"));
    EXPECT_EQ(upper.substr(upper.size() - 4), ".PNG");
    EXPECT_EQ(listing(images), (std::vector<std::string>{"p1" + upper.substr(2), "p10-aaaabbbb.jpg"}));
}

TEST(PadImages, SaveRefusesNamesThatLeaveTheFolderAndOtherFormats) {
    CommandFixture f;
    for (const auto& [pad, ext] : std::vector<std::pair<std::string, std::string>>{
             {"../p1", "png"}, {"p\\1", "png"}, {"c:p1", "png"}, {"p1", "/png"}, {"p1", "p:ng"}})
        EXPECT_NE(f.error_of("save_pad_image", save_args(pad, "[1]", ext)), "") << pad << " " << ext;
    // The byte list [1] is no picture either, yet the message is about the format: the ending is
    // judged before the bytes.
    for (const char* ext : {"bmp", "svg", "", "png.exe"})
        EXPECT_EQ(f.error_of("save_pad_image", save_args("p1", "[1]", ext)),
                  "Invalid image format. Use JPG, PNG, WebP, or GIF.")
            << ext;
    for (const auto& [ext, kind] : std::vector<std::pair<const char*, const char*>>{
             {"jpg", "jpg"}, {"JPEG", "jpg"}, {"webp", "webp"}, {"gif", "gif"}})
        EXPECT_TRUE(f.call("save_pad_image", save_args("p1", array_text(encoded(kind)), ext)).ok) << ext;
    EXPECT_EQ(listing(f.home.path()), std::vector<std::string>{"com.tessarindo.app"});  // nothing escaped
    // Four saves for one pad leave one file, as each replaces the one before.
    EXPECT_EQ(listing(f.data / "images").size(), 1u);
}

// What the page hands over may come from any file or from the web: bytes that do not decode whole,
// or whose header asks for more pixels than a pad's picture may have, never replace its picture.
TEST(PadImages, SaveRefusesWhatDoesNotDecodeAndKeepsThePictureInPlace) {
    CommandFixture f;
    const fs::path images = f.data / "images";
    const std::string kept = f.value_of("save_pad_image", save_args("p1", array_text(encoded("png")), "png"));
    const Bytes png = encoded("png", 64, 48), jpg = encoded("jpg", 64, 48), webp = encoded("webp", 64, 48);
    Bytes random(4096);
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>((i * 7919 + 13) % 251);
    // A true signature in front of junk: it is recognised as a PNG, so the refusal has to come
    // from decoding and say "damaged".
    Bytes signed_random = random;
    std::copy(png.begin(), png.begin() + 8, signed_random.begin());
    const std::string not_one = "This file is not a JPG, PNG, WebP or GIF picture. The pad keeps its picture.";
    const std::string damaged = "The picture is damaged and cannot be shown";
    const std::string too_large = "The picture is too large: ";
    // `says` is compared as the start of the refusal, so a case may leave out the details that
    // follow.
    struct Case {
        const char* what;
        Bytes data;
        std::string says;
    };
    // Several sizes sit close to a limit: 8000 x 4001 is 32,008,000 pixels, just over 32 million.
    // 5000 x 5000 is 25 million and passes that limit, so it has to fail for its missing data
    // instead.
    const std::vector<Case> cases{
        {"nothing", {}, not_one},
        {"random bytes", random, not_one},
        {"random bytes after a PNG signature", signed_random, damaged},
        {"a PNG whose compressed pixels are damaged", flipped(png, 60, png.size() - 40), damaged},
        {"a PNG cut in half", cut(png, png.size() / 2), damaged},
        {"a PNG cut after its header", cut(png, 33), damaged},
        {"a PNG whose data chunk claims a gigabyte", [&] {
             Bytes b = png;
             put_be32(b, 33, 1u << 30);  // the chunk after the header
             return b;
         }(), damaged + " (a part of it runs past the end of the file)"},
        {"a JPEG cut after its header", cut(jpg, 200), damaged},
        {"a JPEG cut in its pixels", cut(jpg, jpg.size() * 2 / 3), damaged},
        {"a WebP with damaged data", flipped(webp, 40, webp.size()), damaged},
        {"a WebP cut in half", cut(webp, webp.size() / 2), damaged},
        {"a GIF cut after its screen", cut(encoded("gif"), 13), damaged},
        {"a PNG claiming 60000 x 60000", png_claiming(60000, 60000), too_large + "60000 x 60000"},
        {"a PNG claiming 4 x 4 billion", png_claiming(0xFFFFFFF0u, 0xFFFFFFF0u), too_large},
        {"a PNG claiming 5000 x 5000 from a few bytes", png_claiming(5000, 5000), damaged},
        {"a PNG claiming 8000 x 4001", png_claiming(8000, 4001), too_large + "8000 x 4001 pixels, more than 32 million"},
        {"a PNG claiming no pixels", png_claiming(0, 24), damaged},
        {"a JPEG with a Huffman table of 4080 codes", jpeg_with_huge_table(), damaged},
        {"a JPEG claiming 65500 x 65500", jpeg_claiming(65500, 65500), too_large + "65500 x 65500"},
        {"a GIF claiming 65535 x 65535", gif_claiming(65535, 65535), too_large + "65535 x 65535"},
        {"a WebP claiming 16384 x 16384", webp_claiming(16384, 16384), too_large + "16384 x 16384"},
        {"a PNG claiming 20000 x 20000", png_claiming(20000, 20000), too_large + "20000 x 20000 pixels, more than 32 million"},
        {"a 16-bit PNG claiming 5000 x 4000", [] {
             // 20 million pixels are within the pixel limit, and at 8 bits a channel they take 80
             // MB. Byte 24 is the bit depth: 16 bits in four channels make it 160 MB.
             Bytes b = png_claiming(5000, 4000);
             b[24] = 16;
             return b;
         }(), too_large + "5000 x 4000 pixels need more than 128 MB to decode"},
        {"a progressive JPEG claiming 6000 x 5000 in full colour", jpeg_claiming(6000, 5000, true),
         too_large + "6000 x 5000 pixels need more than 128 MB to decode"},
        {"a progressive JPEG that repeats its last scan", progressive_jpeg(64, 48, 120),
         "The picture takes too long to decode: it has more than 100 scans. The pad keeps its picture."},
        {"a 1 x 1 PNG whose data inflates to a megabyte", png_inflating_to(1 << 20),
         damaged + " (its pixel data is larger than its pixels)"},
        {"a picture of more than 10 MiB", [] {
             // A whole, valid picture followed by zeros up to one byte over the limit, so nothing
             // but its size can be the reason.
             Bytes b = encoded("png");
             b.resize(tsn::images::kMaxImageBytes + 1);
             return b;
         }(), "Image too large. Maximum size is 10MB."},
    };
    for (const auto& c : cases) {
        // The ending sent is "png" even for the JPEG, GIF and WebP cases, so the expected text has
        // to come from the bytes themselves.
        EXPECT_EQ(f.error_of("save_pad_image", save_args("p1", array_text(c.data), "png")).rfind(c.says, 0), 0u)
            << c.what << ": " << f.error_of("save_pad_image", save_args("p1", array_text(c.data), "png"));
        // Comparing the whole folder also catches a partly written file left behind by a refused
        // save.
        EXPECT_EQ(listing(images), std::vector<std::string>{kept}) << c.what;
    }
}

// The time a picture may take is the checking thread's processor time: with none left, the check
// stops at its first look at the time, in a JPEG's rows and in a PNG's pixel data.
TEST(PadImages, ThePictureCheckStopsWhenItsTimeIsUp) {
    const std::string too_slow = "The picture takes too long to decode. The pad keeps its picture.";
    for (const auto& [what, data] : std::vector<std::pair<std::string, Bytes>>{
             {"progressive jpg", progressive_jpeg(64, 48)}, {"jpg", encoded("jpg", 64, 48)}, {"png", encoded("png", 64, 48)}}) {
        // The same bytes are checked again with the default budget, which shows that time was the
        // only objection.
        EXPECT_EQ(tsn::images::picture_fault(data, {.time_budget = std::chrono::nanoseconds(0)}), too_slow) << what;
        EXPECT_EQ(tsn::images::picture_fault(data), std::nullopt) << what;
    }
}

// Progressive and interlaced, 16-bit and palette, lossy and lossless, animated GIF and WebP.
TEST(PadImages, EveryKindOfPictureIsTaken) {
    for (const auto& [what, data] : std::vector<std::pair<std::string, Bytes>>{
             {"png", encoded("png", 64, 48)}, {"jpg", encoded("jpg", 64, 48)}, {"webp", encoded("webp", 64, 48)},
             {"gif", encoded("gif")}, {"png with an empty data chunk", png_with_empty_data()}})
        EXPECT_EQ(tsn::images::picture_fault(data), std::nullopt) << what;
    const fs::path seeds = fs::path(TSN_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_picture_check";
    int seen = 0;
    for (const auto& e : fs::directory_iterator(seeds)) {
        EXPECT_EQ(tsn::images::picture_fault(tsn::sound::testing::read_bytes(e.path())), std::nullopt) << e.path();
        ++seen;
    }
    // Without a lower bound, an empty folder would pass with nothing checked.
    EXPECT_GE(seen, 8);
}

// What `work` costs in a child process of its own: its processor time in seconds and how far its
// resident memory rose over where it stood (megabytes), with its answer.
struct Cost {
    // If the measurement fails, the answer stays empty, which matches neither "saved" nor
    // "refused", so the zeros cannot pass as a good result.
    double seconds = 0, megabytes = 0;
    std::string answer;
};

// `field` includes its colon, as in "VmRSS:". The number is read after the tab that follows and
// ends before " kB"; -1 means there is no such line.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

// Only the forking thread exists in the child, so `work` has to create any other threads it relies
// on, as a fixture built inside it does.
template <class F>
Cost cost_of(F work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::malloc_trim(0);  // what the parent freed is given back, so that reusing it counts
        // The temporary stream is closed at the end of this statement, so the reset has reached
        // the kernel before the resting size is read.
        std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts here
        const long resting = status_kb("VmRSS:");
        timespec from{}, to{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &from);
        const std::string answer = work();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &to);
        const double seconds = double(to.tv_sec - from.tv_sec) + double(to.tv_nsec - from.tv_nsec) / 1e9;
        // The numbers come first because the answer may contain spaces. The kernel counts in kB,
        // hence the division by 1024.
        const std::string out = std::to_string(seconds) + " " + std::to_string(double(status_kb("VmHWM:") - resting) / 1024) +
                                " " + answer;
        // The child then leaves by _exit, so it runs neither the parent's exit handlers nor a
        // second flush of output buffers it inherited.
        [[maybe_unused]] auto written = ::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    // The read ends only when no write end is open, which is why the parent closes its own copy
    // first. Reading before waiting keeps a child with a long answer from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Cost cost;
    std::istringstream in(text);
    in >> cost.seconds >> cost.megabytes;
    // Skips the space after the numbers and takes the rest of the line, spaces included.
    std::getline(in >> std::ws, cost.answer);
    return cost;
}

// Hostile pictures are refused within 2 s of processor time and 200 MB, and a 10 MB photo saves,
// sent as the window sends it, within 100 MB over where the process stood. The sanitizers' own
// memory and time would be measured with them: this runs in the plain build.
TEST(PadImages, HostilePicturesAndALargePhotoCostLittle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "measured without the sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "measured without the sanitizers";
#endif
#endif
    // A flat picture keeps each scan tiny, so a small file can ask for many passes over 16 million
    // pixels.
    const Bytes flat = progressive_jpeg(4000, 4000, 0, true);
    std::size_t last = flat.size() - 2;
    while (!(flat[last] == 0xFF && flat[last + 1] == 0xDA)) --last;
    // The divisor is the length of the last scan without the end marker. Rounding down keeps the
    // file within the target, which must be at least the size of `flat`, as the subtraction is
    // unsigned.
    const auto scans_for = [&](std::size_t bytes) { return static_cast<int>((bytes - flat.size()) / (flat.size() - 2 - last)); };
    const Bytes large = photo(3840, 2720);
    // Together the two checks keep the photo close to the size limit but under it, so the accepted
    // case is nearly the most costly one.
    ASSERT_GT(large.size(), 9'000'000u);
    ASSERT_LE(large.size(), tsn::images::kMaxImageBytes);
    struct Case {
        std::string what;
        Bytes data;
        bool saves;
    };
    const std::vector<Case> cases{
        {"a 4000 x 4000 JPEG repeating its last scan, 125 KB", with_last_scan_repeated(flat, scans_for(125'000)), false},
        {"a 4000 x 4000 JPEG repeating its last scan, 683 KB", with_last_scan_repeated(flat, scans_for(683'000)), false},
        {"a 1 x 1 PNG whose data inflates to 1 GiB", png_inflating_to(1ull << 30), false},
        {"a PNG claiming 20000 x 20000", png_claiming(20000, 20000), false},
        {"a photo of " + std::to_string(large.size()) + " bytes", large, true},
    };
    for (const auto& c : cases) {
        // The fixture is built inside the measured work, so its threads and memory belong to the
        // child and count towards the cost.
        const Cost cost = cost_of([&] {
            CommandFixture f;
            Bytes sent(c.data);  // the bytes as the window reads them from its request
            const auto reply = tsn::test::call_and_wait(f.dispatcher, "save_pad_image",
                                                        R"({"padId":"p1","extension":"jpg"})", false, std::move(sent));
            return std::string(reply.ok ? "saved" : "refused: ") + (reply.ok ? "" : reply.json);
        });
        std::cout << c.what << " (" << c.data.size() << " bytes): " << cost.answer << "; " << cost.seconds << " s, "
                  << cost.megabytes << " MB\n";
        EXPECT_EQ(cost.answer.rfind(c.saves ? "saved" : "refused", 0), 0u) << c.what << ": " << cost.answer;
        EXPECT_LT(cost.seconds, 2.0) << c.what;
        EXPECT_LT(cost.megabytes, c.saves ? 100 : 200) << c.what;
    }
}

TEST(PadImages, ReadChecksTheEndingAndTheSizeFirst) {
    CommandFixture f;
    const fs::path dir = f.home.path();
    // Two bytes that are no picture: reading hands them back as they are and does not decode them.
    // The capital ending is accepted.
    tsn::sound::testing::write_bytes(dir / "a.JPG", {7, 8});
    tsn::sound::testing::write_text(dir / "a.bmp", "x");
    tsn::sound::testing::write_text(dir / "a.jpg.txt", "x");
    EXPECT_EQ(f.call("read_image_file", R"({"path":)" + Value((dir / "a.JPG").string()).dump() + "}").json, "[7,8]");
    // No file named "gif" exists, yet the refusal is about the format, so the ending is judged
    // before the file is opened. Here "gif" is the whole name and not an ending.
    for (const char* bad : {"a.bmp", "a.jpg.txt", "gif"})
        EXPECT_EQ(f.error_of("read_image_file", R"({"path":)" + Value((dir / bad).string()).dump() + "}"),
                  "Invalid image format. Use JPG, PNG, WebP, or GIF.")
            << bad;
    // Only the start is compared, since the rest is the reason for the failed read.
    EXPECT_EQ(f.error_of("read_image_file", R"({"path":"/nowhere/x.png"})").rfind("Failed to read image: ", 0), 0u);

    const fs::path limit = dir / "limit.png", over = dir / "over.png";
    tsn::sound::testing::write_text(limit, "");
    // Growing an empty file gives exactly the limit in zeros without writing them. The limit
    // itself is still accepted; one byte more is not.
    fs::resize_file(limit, tsn::images::kMaxImageBytes);
    tsn::sound::testing::write_text(over, "");
    fs::resize_file(over, tsn::images::kMaxImageBytes + 1);
    const auto at_limit = f.call("read_image_file", R"({"path":)" + Value(limit.string()).dump() + "}");
    ASSERT_TRUE(at_limit.ok);
    EXPECT_EQ(Value::parse(at_limit.json).size(), tsn::images::kMaxImageBytes);
    EXPECT_EQ(f.error_of("read_image_file", R"({"path":)" + Value(over.string()).dump() + "}"),
              "Image too large. Maximum size is 10MB.");
}

TEST(PadImages, ReadRefusesWhatIsNotARegularFile) {
    CommandFixture f;
    const fs::path dir = f.home.path();
    // Opening a pipe that has no writer blocks, so a read that did not look at the file type first
    // would hang until `call` gives up.
    ASSERT_EQ(::mkfifo((dir / "f.png").c_str(), 0600), 0);
    // A link is judged by what it points to: this one leads to a device that never runs out of
    // bytes.
    fs::create_symlink("/dev/zero", dir / "zero.png");
    fs::create_directories(dir / "folder.png");
    for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
             {"f.png", "Not a regular file"}, {"zero.png", "Not a regular file"}, {"folder.png", "Is a directory"}})
        EXPECT_EQ(f.error_of("read_image_file", R"({"path":)" + Value((dir / name).string()).dump() + "}"),
                  "Failed to read image: " + why)
            << name;
}

TEST(PadImages, DeleteRemovesEveryPictureOfThePad) {
    CommandFixture f;
    EXPECT_EQ(f.call("delete_pad_image", R"({"padId":"p1"})").json, "null");  // no folder yet
    const fs::path images = f.data / "images";
    fs::create_directories(images);
    // What follows "p1" decides: both names that go on with a dash are deleted, while "p10-" and
    // "p1." belong to others and stay.
    for (const char* n : {"p1-aaaabbbb.png", "p1-x-aaaabbbb.png", "p10-aaaabbbb.png", "p1.aaaabbbb.png"})
        touch(images / n, std::chrono::seconds(0));
    EXPECT_EQ(f.call("delete_pad_image", R"({"padId":"p1"})").json, "null");
    EXPECT_EQ(listing(images), (std::vector<std::string>{"p1.aaaabbbb.png", "p10-aaaabbbb.png"}));
}

TEST(PadImages, ReferencedNames) {
    // No value means that the names in use cannot be told; an empty set means that none are in
    // use. Cleanup depends on the difference: the first keeps all files, the second lets old ones
    // go.
    EXPECT_EQ(referenced_image_names(std::nullopt), std::nullopt);
    EXPECT_EQ(referenced_image_names(Value::parse(R"({"sounds":{}})")), Names{});
    EXPECT_EQ(referenced_image_names(Value::parse(R"({"sounds":[]})")), std::nullopt);
    EXPECT_EQ(referenced_image_names(Value::parse("3")), std::nullopt);
    // A name used by two pads counts once. A null image, a path that is not a string and a pad
    // without an image are passed over and do not spoil the rest.
    EXPECT_EQ(referenced_image_names(Value::parse(R"({"sounds":{
        "a":{"image":{"localPath":"a.png","originalUrl":"x"}}, "b":{"image":{"localPath":"a.png"}},
        "c":{"image":null}, "d":{"image":{"localPath":3}}, "e":{}, "f":{"image":{"localPath":"f.gif"}}}})")),
              (Names{"a.png", "f.gif"}));
    // A bare array is accepted too, as a list of pads.
    EXPECT_EQ(referenced_image_names(Value::parse(R"([{"image":{"localPath":"old.png"}},{"sound":{}}])")),
              Names{"old.png"});
}

TEST(PadImages, CleanupRemovesOldUnreferencedFilesOnly) {
    {
        CommandFixture f({}, false);
        EXPECT_EQ(f.call("cleanup_orphaned_images").json, "0");  // no folder: the store is not read
    }
    CommandFixture f;
    const fs::path images = f.data / "images";
    fs::create_directories(images);
    using std::chrono::seconds;
    // The age limit lies at an hour: 3601 seconds is just past it, and 3500 leaves 100 seconds of
    // slack for a slow run. "kept.png" is old enough to go, so only a pad's reference can save it.
    touch(images / "kept.png", seconds(7200));
    touch(images / "old.png", seconds(3601));
    touch(images / "young.png", seconds(3500));
    touch(images / "future.png", seconds(-600));
    EXPECT_EQ(f.call("cleanup_orphaned_images").json, "0");  // pads never saved: everything stays
    EXPECT_EQ(listing(images).size(), 4u);

    ASSERT_TRUE(f.call("save_soundboard", R"({"pads":{"sounds":{"s":{"image":{"localPath":"kept.png"}}}}})").ok);
    EXPECT_EQ(f.call("cleanup_orphaned_images").json, "1");
    EXPECT_EQ(listing(images), (std::vector<std::string>{"future.png", "kept.png", "young.png"}));
    // With its pad gone, "kept.png" loses its protection and is the one file removed next.
    ASSERT_TRUE(f.call("save_soundboard", R"({"pads":{"sounds":{}}})").ok);
    EXPECT_EQ(f.call("cleanup_orphaned_images").json, "1");  // no picture in use: old files go
    EXPECT_EQ(listing(images), (std::vector<std::string>{"future.png", "young.png"}));

    CommandFixture g;  // a fresh registry reads the broken file
    fs::create_directories(g.data / "images");
    // The file is broken after the registry is made but before a command first needs it. A store
    // that cannot be read has to stop the cleanup, because taking it as empty would delete
    // pictures still in use.
    g.write_file("soundboard.json", "{ broken");
    EXPECT_EQ(g.error_of("cleanup_orphaned_images"), "store_damaged: soundboard.json");
}

}  // namespace
}  // namespace commands_test
