#pragma once
// A loopback stand-in for the error-tracking service: keeps every envelope posted to it.
#include "json/json_text.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tsn::crash::testing {

struct Item {
    json::Value header;
    json::Value payload;
};

struct Envelope {
    std::string auth;
    json::Value header;
    std::vector<Item> items;
};

// Header line, then per item a header line and a payload of `length` bytes (or up to the next line).
inline Envelope parse_envelope(const std::string& body) {
    Envelope e;
    std::size_t pos = body.find('\n');
    e.header = json::Value::parse(body.substr(0, pos));
    while (pos != std::string::npos && pos + 1 < body.size()) {
        const std::size_t start = pos + 1;
        const std::size_t end = body.find('\n', start);
        Item item;
        item.header = json::Value::parse(body.substr(start, end - start));
        const std::size_t length = item.header.value("length", std::size_t{0});
        item.payload = json::Value::parse(body.substr(end + 1, length));
        e.items.push_back(std::move(item));
        pos = end + 1 + length;
        if (pos >= body.size() || body[pos] != '\n') break;
    }
    return e;
}

class FakeIngest {
public:
    FakeIngest() {
        server_.Post(R"(/api/(\w+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
            Envelope e = parse_envelope(req.body);
            e.auth = req.get_header_value("X-Sentry-Auth");
            {
                std::lock_guard lock(mu_);
                envelopes_.push_back(std::move(e));
            }
            cv_.notify_all();
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeIngest() {
        server_.stop();
        thread_.join();
    }

    std::string dsn() const { return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/42"; }

    std::vector<Envelope> envelopes() {
        std::lock_guard lock(mu_);
        return envelopes_;
    }
    // Items of one type ("event", "log") across all envelopes; waits up to `timeout` for `at_least`.
    std::vector<Item> items(const std::string& type, std::size_t at_least = 0,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        std::vector<Item> out;
        cv_.wait_for(lock, timeout, [&] {
            out.clear();
            for (const auto& e : envelopes_)
                for (const auto& i : e.items)
                    if (i.header.value("type", "") == type) out.push_back(i);
            return out.size() >= at_least;
        });
        return out;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Envelope> envelopes_;
};

}  // namespace tsn::crash::testing
