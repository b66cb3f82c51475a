#pragma once
// Shared pieces of the tool tests: a private application data folder, an application handle
// with a recording emitter, archives built in memory, and a fake release server on 127.0.0.1.

#include "infrastructure/logger.hpp"
#include "dispatch/harness.hpp"
#include "lib/dispatcher.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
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
    std::string hard_link_to;  // a hard link to this earlier entry (tar only)
};

enum class ArchiveForm { Zip, TarXz };

inline std::vector<std::uint8_t> make_archive(const std::vector<ZipEntry>& entries, ArchiveForm form = ArchiveForm::Zip) {
    std::vector<std::uint8_t> out;
    struct archive* a = archive_write_new();
    if (form == ArchiveForm::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_gnutar(a);
        archive_write_add_filter_xz(a);
    }
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* user, const void* data, size_t n) -> la_ssize_t {
            auto* v = static_cast<std::vector<std::uint8_t>*>(user);
            v->insert(v->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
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
        std::string redirect;  // a Location to answer 302 with
        std::size_t broken_at = 0;  // declare the whole body, send this many bytes and hang up
        int failures = 0;           // the first this many requests answer 500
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
            if (route.broken_at) {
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
