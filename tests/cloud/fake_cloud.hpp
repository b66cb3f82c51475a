/*
 * Runs an HTTP server on a free loopback port in a thread of its own, so a test can script the
 * answers and then look at what was sent. A request is recorded first and then given to the
 * current handler. One mutex guards the record and the handler, because the server's threads and
 * the test's thread both use them.
 */
#pragma once
// A fake cloud service on 127.0.0.1: answers each request from a handler the test sets and keeps
// every request it saw.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cloud_test {

struct SeenRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    httplib::Headers headers;
    std::string body;

    // An absent header and an empty one both give ""; `has_header` tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location{};  // a Location header when not empty
};

class FakeCloud {
public:
    using Handler = std::function<FakeAnswer(const SeenRequest&)>;

    FakeCloud() {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            SeenRequest seen{req.method, req.target, req.path, req.headers, req.body};
            Handler handler;
            {
                // The handler is copied out and runs without the lock, so it may itself call
                // `answer`, `seen` or `count` without a deadlock. Its own request is already
                // counted by then.
                std::lock_guard lock(mu_);
                seen_.push_back(seen);
                handler = handler_;
            }
            const FakeAnswer answer = handler ? handler(seen) : FakeAnswer{404, "{}"};
            res.status = answer.status;
            if (!answer.location.empty()) res.set_header("Location", answer.location);
            if (!answer.body.empty() || answer.status != 204) res.set_content(answer.body, answer.content_type.c_str());
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        server_.Put(".*", handle);
        server_.Delete(".*", handle);
        server_.Patch(".*", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeCloud() {
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string api_base() const { return base() + "/api"; }

    void answer(Handler handler) {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
    }
    // The same answer to every request.
    void answer_all(int status, std::string body) {
        answer([status, body](const SeenRequest&) { return FakeAnswer{status, body}; });
    }
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // The query is not part of the match: a GET of /api/x?page=2 counts under "/api/x".
    std::size_t count(const std::string& path) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& r : seen_) n += r.path == path;
        return n;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<SeenRequest> seen_;
};

}  // namespace cloud_test
