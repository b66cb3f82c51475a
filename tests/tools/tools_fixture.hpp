#pragma once
// Shared pieces of the tool tests: a private application data folder, an application handle
// with a recording emitter, archives built in memory, and a fake release server on 127.0.0.1.

#include "infrastructure/log/logger.hpp"
#include "dispatch/harness.hpp"
#include "lib/dispatcher.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tools_test {

namespace fs = std::filesystem;

using RecordingEmitter = tsn::test::RecordingEmitter;

// The process's log records, from the moment of the first `LogCapture::get()`.
class LogCapture final : public tsn::log::Sink {
public:
    struct Line {
        std::string target, message;
        tsn::json::Value fields = tsn::json::Value::object();
    };
    static LogCapture& get() {
        static LogCapture* capture = [] {
            auto sink = std::make_unique<LogCapture>();
            LogCapture* raw = sink.get();
            std::vector<std::unique_ptr<tsn::log::Sink>> sinks;
            sinks.push_back(std::move(sink));
            tsn::log::install(std::make_unique<tsn::log::Logger>(tsn::log::Filter::defaults(), std::move(sinks)));
            return raw;
        }();
        return *capture;
    }
    void write(const tsn::log::Event& e) noexcept override {
        Line line{std::string(e.target), std::string(e.message)};
        for (const auto& f : e.fields) line.fields[f.name] = f.value;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    // Forgets what was captured so far (tests that run in one process share the capture).
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    std::vector<Line> with_message(const std::string& message) const {
        std::lock_guard lock(mu_);
        std::vector<Line> out;
        for (const auto& l : lines_)
            if (l.message == message) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

// A fresh XDG data folder for the test; the tools folder is `bin()`.
struct TempHome {
    fs::path root;
    TempHome() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("tsn-tools-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path data() const { return root / "com.tessarindo.app"; }
    fs::path bin() const { return data() / "binaries"; }
};

struct AppFixture {
    TempHome home;
    tsn::lib::ManagedStates states;
    RecordingEmitter emitter;
    tsn::lib::Runtime runtime{tsn::lib::Runtime::Options{4, 8}};
    tsn::lib::AppHandle app{states, emitter, runtime};
    tsn::lib::Dispatcher dispatcher{app};

    tsn::lib::Reply call(const std::string& name) {
        auto done = std::make_shared<std::promise<tsn::lib::Reply>>();
        auto answer = done->get_future();
        tsn::lib::Invocation inv;
        inv.command = name;
        inv.responder = tsn::lib::Responder([done](tsn::lib::Reply r) { done->set_value(std::move(r)); });
        dispatcher.dispatch(std::move(inv));
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return tsn::lib::fail("test: no answer in time");
        return answer.get();
    }
    // The refusal's text, or "" when the call succeeded.
    std::string error_of(const std::string& name) {
        const auto r = call(name);
        if (r.ok) return "";
        const auto v = tsn::json::Value::parse(r.json);
        return v.is_string() ? v.get<std::string>() : r.json;
    }
};

struct ZipEntry {
    std::string name;
    std::string content;
    bool link = false;         // a symbolic link to /etc/passwd
    std::string hard_link_to{};  // a hard link to this earlier entry (tar only)
};

enum class ArchiveForm { Zip, TarXz };

// Opens the archive writer `a` onto the end of `out`.
inline void open_into(struct archive* a, std::vector<std::uint8_t>& out) {
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* user, const void* data, size_t n) -> la_ssize_t {
            auto* v = static_cast<std::vector<std::uint8_t>*>(user);
            v->insert(v->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
}

inline std::vector<std::uint8_t> make_archive(const std::vector<ZipEntry>& entries, ArchiveForm form = ArchiveForm::Zip) {
    std::vector<std::uint8_t> out;
    struct archive* a = archive_write_new();
    if (form == ArchiveForm::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_gnutar(a);
        archive_write_add_filter_xz(a);
    }
    open_into(a, out);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        const bool dir = !e.name.empty() && e.name.back() == '/';
        const bool hard = !e.hard_link_to.empty();
        if (e.link) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, "/etc/passwd");
        } else if (hard) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0755);
            archive_entry_set_hardlink(entry, e.hard_link_to.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
            archive_entry_set_perm(entry, dir ? 0755 : 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a, entry);
        if (!dir && !e.link && !hard) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The yt-dlp Linux one-folder release, packed by the project's own command (see
// fixtures/make-yt-dlp-linux-zip): "yt-dlp_linux" beside "_internal/" at the top; the program is
// a stand-in script that prints 2025.10.22 for --version.
inline std::vector<std::uint8_t> ytdlp_linux_release() {
    return read_bytes(fs::path(std::getenv("TSN_SOURCE_DIR")) / "tests/tools/fixtures/yt-dlp_linux.zip");
}

// The entries of the common linux64 ffmpeg build ("<name>.tar.xz" holding "<name>/bin/ffmpeg"
// beside ffprobe, ffplay, the documentation and the licence). `program` stands in for bin/ffmpeg.
inline std::vector<ZipEntry> ffmpeg_linux_entries(const std::string& program) {
    const std::string top = "ffmpeg-master-latest-linux64-gpl/";
    return {{top, ""},
            {top + "LICENSE.txt", "GPL"},
            {top + "bin/", ""},
            {top + "bin/ffprobe", "probe"},
            {top + "bin/ffplay", "play"},
            {top + "bin/ffmpeg", program},
            {top + "doc/", ""},
            {top + "doc/ffmpeg.html", "<html>"},
            {top + "man/", ""},
            {top + "man/man1/", ""},
            {top + "man/man1/ffmpeg.1", ".TH FFMPEG 1"}};
}
inline std::vector<std::uint8_t> ffmpeg_linux_release(const std::string& program) {
    return make_archive(ffmpeg_linux_entries(program), ArchiveForm::TarXz);
}

// deno's "deno-x86_64-unknown-linux-gnu.zip": the program "deno" alone, at the top.
inline std::vector<std::uint8_t> deno_linux_release(const std::string& program) {
    return make_archive({{"deno", program}});
}

// Fields appended little-endian, each {value, width in bytes}.
inline void put_le(std::vector<std::uint8_t>& out, std::initializer_list<std::pair<std::uint64_t, int>> fields) {
    for (const auto& [v, bytes] : fields)
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A ZIP (as Python's zipfile writes one past 4 GiB: ZIP64 sizes) of one deflated entry of `size`
// zero bytes, made without holding them: deflate blocks of 1 MiB each, cut by full flushes, so
// that one block stands for every MiB. `size` is a whole number of MiB; the headers declare
// `declared` bytes when given.
inline std::vector<std::uint8_t> zip_of_zeros(const std::string& name, std::uint64_t size,
                                              std::optional<std::uint64_t> declared = std::nullopt) {
    constexpr std::uint64_t kMiB = 1 << 20;
    const std::string chunk(kMiB, '\0');
    std::vector<std::uint8_t> block(kMiB);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = kMiB;
    z.next_out = block.data();
    z.avail_out = kMiB;
    deflate(&z, Z_FULL_FLUSH);
    block.resize(kMiB - z.avail_out);
    deflateEnd(&z);
    const uLong chunk_crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), kMiB);
    uLong crc = 0;
    for (std::uint64_t i = 0; i < size / kMiB; ++i) crc = i == 0 ? chunk_crc : crc32_combine(crc, chunk_crc, kMiB);
    const std::uint64_t packed = block.size() * (size / kMiB) + 2;

    std::vector<std::uint8_t> out;
    const auto header = [&](bool central) {
        put_le(out, {{central ? 0x02014b50 : 0x04034b50, 4}});
        if (central) put_le(out, {{(3 << 8) | 45, 2}});  // made on Unix
        // version 4.5, deflate, 1980-01-01, the sizes in the ZIP64 field
        put_le(out, {{45, 2}, {0, 2}, {8, 2}, {0, 2}, {0x21, 2}, {crc, 4}, {0xFFFFFFFF, 4}, {0xFFFFFFFF, 4},
                     {name.size(), 2}, {20, 2}});
        if (central) put_le(out, {{0, 2}, {0, 2}, {0, 2}, {std::uint64_t(0100755) << 16, 4}, {0, 4}});
        out.insert(out.end(), name.begin(), name.end());
        put_le(out, {{1, 2}, {16, 2}, {declared.value_or(size), 8}, {packed, 8}});
    };
    header(false);
    for (std::uint64_t i = 0; i < size / kMiB; ++i) out.insert(out.end(), block.begin(), block.end());
    out.push_back(0x03);  // the last block, empty
    out.push_back(0x00);
    const std::uint64_t directory = out.size();
    header(true);
    const std::uint64_t directory_size = out.size() - directory;
    const std::uint64_t end64 = out.size();
    put_le(out, {{0x06064b50, 4}, {44, 8}, {45, 2}, {45, 2}, {0, 4}, {0, 4}, {1, 8}, {1, 8}, {directory_size, 8},
                 {directory, 8}});                                  // ZIP64 end of the directory
    put_le(out, {{0x07064b50, 4}, {0, 4}, {end64, 8}, {1, 4}});  // where it is
    put_le(out, {{0x06054b50, 4}, {0, 4}, {1, 2}, {1, 2}, {directory_size, 4}, {directory, 4}, {0, 2}});
    return out;
}

// One xz stream of `bytes`.
inline std::vector<std::uint8_t> xz_of(const std::string& bytes) {
    std::vector<std::uint8_t> out;
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_xz(a);
    archive_write_set_filter_option(a, "xz", "compression-level", "0");
    archive_write_set_bytes_in_last_block(a, 1);
    open_into(a, out);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "raw");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A GNU tar header of a regular file, its size in base-256 when it needs more than 11 octal digits.
inline std::string tar_header(const std::string& name, std::uint64_t size) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000755");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    if (size < (std::uint64_t(1) << 33)) {
        char octal[16];
        std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
        h.replace(124, 11, octal);
    } else {
        h[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>(size >> (8 * i));
    }
    h.replace(136, 11, "00000000000");
    h[156] = '0';
    h.replace(257, 8, std::string("ustar  \0", 8));
    std::uint32_t sum = 8 * ' ';
    for (int i = 0; i < 512; ++i)
        if (i < 148 || i >= 156) sum += static_cast<unsigned char>(h[i]);
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    h.replace(148, 8, std::string(text, 6) + std::string("\0 ", 2));
    return h;
}

// The linux64 ffmpeg release whose bin/ffmpeg is `size` zero bytes (an entry at `name` instead
// when given), as a tar.xz of several xz streams so that the zeros are packed once per 64 MiB
// (xz reads concatenated streams as one). `size` is a whole number of 64 MiB.
inline std::vector<std::uint8_t> ffmpeg_release_of_zeros(std::uint64_t size,
                                                         const std::string& name = "ffmpeg-master-latest-linux64-gpl/bin/ffmpeg") {
    constexpr std::uint64_t kChunk = 64 << 20;
    std::vector<std::uint8_t> out = xz_of(tar_header(name, size));
    const std::vector<std::uint8_t> zeros = xz_of(std::string(kChunk, '\0'));
    for (std::uint64_t i = 0; i < size / kChunk; ++i) out.insert(out.end(), zeros.begin(), zeros.end());
    // The usual entries after it, then the end of the archive.
    std::string rest;
    for (const auto& [entry, content] : std::vector<std::pair<std::string, std::string>>{
             {"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", "FF"}, {"ffmpeg-master-latest-linux64-gpl/LICENSE.txt", "GPL"}}) {
        if (entry == name) continue;
        rest += tar_header(entry, content.size()) + content + std::string(512 - content.size(), '\0');
    }
    rest += std::string(1024, '\0');
    const auto tail = xz_of(rest);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

inline std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms(0755));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A release host on 127.0.0.1: routes by exact path, a count of requests per path. The tool
// settings point at it for the test's life.
class FakeReleaseServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        bool chunked = false;  // no declared length
        std::string redirect{};  // a Location to answer 302 with
        std::size_t broken_at = 0;  // declare the whole body, send this many bytes and hang up
        int failures = 0;           // the first this many requests answer 500
        std::uint64_t zeros = 0;    // in place of `body`: this many zero bytes, made as they are sent
    };

    FakeReleaseServer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Route route;
            {
                std::lock_guard lock(mu_);
                ++hits_[req.path];
                auto it = routes_.find(req.path);
                if (it == routes_.end()) {
                    res.status = 404;
                    return;
                }
                route = it->second;
                agents_[req.path] = req.get_header_value("User-Agent");
                if (it->second.failures > 0) {
                    --it->second.failures;
                    res.status = 500;
                    return;
                }
            }
            if (!route.redirect.empty()) {
                res.status = 302;
                res.set_header("Location", route.redirect);
                return;
            }
            res.status = route.status;
            if (route.zeros) {
                const auto piece = std::make_shared<std::string>(65536, '\0');
                const std::uint64_t total = route.zeros;
                const auto send = [piece, total](size_t offset, httplib::DataSink& sink) {
                    if (offset >= total) return false;
                    return sink.write(piece->data(), std::min<std::uint64_t>(piece->size(), total - offset));
                };
                if (route.chunked)
                    res.set_chunked_content_provider("application/octet-stream", [send](size_t offset, httplib::DataSink& sink) {
                        return send(offset, sink);
                    });
                else
                    res.set_content_provider(static_cast<size_t>(total), "application/octet-stream",
                                             [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
            } else if (route.broken_at) {
                auto body = std::make_shared<std::string>(route.body.substr(0, route.broken_at));
                res.set_content_provider(route.body.size(), "application/octet-stream",
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset >= body->size()) return false;
                                             sink.write(body->data() + offset, body->size() - offset);
                                             return true;
                                         });
            } else if (route.chunked) {
                auto body = std::make_shared<std::string>(route.body);
                res.set_chunked_content_provider("application/octet-stream",
                                                 [body](size_t offset, httplib::DataSink& sink) {
                                                     const size_t n = std::min<size_t>(65536, body->size() - offset);
                                                     if (n) sink.write(body->data() + offset, n);
                                                     if (offset + n >= body->size()) sink.done();
                                                     return true;
                                                 });
            } else {
                res.set_content(route.body, "application/octet-stream");
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::setenv("TSN_TOOLS_API_BASE", base().c_str(), 1);
        ::setenv("TSN_TOOLS_DOWNLOAD_BASE", base().c_str(), 1);
        ::setenv("TSN_TOOLS_FFMPEG_OWNER", "ff", 1);
        ::setenv("TSN_TOOLS_DENO_OWNER", "dn", 1);
    }
    ~FakeReleaseServer() {
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& path, Route route) {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(route);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mu_);
        routes_.erase(path);
    }
    int hits(const std::string& path) const {
        std::lock_guard lock(mu_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }
    int total_hits() const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (auto& [p, c] : hits_) n += c;
        return n;
    }
    std::string agent(const std::string& path) const {
        std::lock_guard lock(mu_);
        auto it = agents_.find(path);
        return it == agents_.end() ? "" : it->second;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> agents_;
};

}  // namespace tools_test
