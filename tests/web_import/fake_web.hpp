/*
 * Runs two kinds of loopback server on background threads, so that downloads can be tested without
 * a real network. FakeWeb wraps an httplib server whose handlers the tests register, and
 * route_all_hosts points the download network settings at its port; those settings live outside
 * the object, so the destructor puts the defaults back. RawWeb works on plain sockets and sends
 * whatever text its callback returns.
 */
#pragma once
// A fake web site on 127.0.0.1 for the guarded downloads, and the network settings that send
// every host name to it.

#include "application/web_import/download.hpp"

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web_import_test {

class FakeWeb {
public:
    // Binding comes before the thread starts so that port_ is settled; the wait makes sure that a
    // destructor which follows at once stops a server already running.
    FakeWeb() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeWeb() {
        server.stop();
        thread_.join();
        tsn::web_import::set_download_network({});
    }
    int port() const { return port_; }

    // Host names resolve by `hosts` (address text; others to 127.0.0.1); 127.0.0.1 is allowed.
    void route_all_hosts(std::vector<std::pair<std::string, std::string>> hosts = {}) {
        tsn::web_import::DownloadNetwork net;
        net.allowed_private = {"127.0.0.1"};
        net.connect_port = static_cast<std::uint16_t>(port_);
        // The list is captured by value because the resolver outlives this call. The first
        // matching name wins, and an empty address makes the lookup fail.
        net.resolve = [hosts](const std::string& host) -> tsn::web_import::Result<std::vector<std::string>> {
            for (const auto& [name, address] : hosts)
                if (name == host) {
                    if (address.empty()) return tsn::web_import::Result<std::vector<std::string>>::failure("no");
                    return std::vector<std::string>{address};
                }
            return std::vector<std::string>{"127.0.0.1"};
        };
        tsn::web_import::set_download_network(net);
    }

    // Handlers run on the server's threads, hence the lock. An absent header leaves its place
    // empty, so the separating spaces stay.
    void log_request(const httplib::Request& req) {
        std::lock_guard lock(mu_);
        requests_.push_back(req.path + " " + req.get_header_value("Range") + " " + req.get_header_value("User-Agent"));
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

// A bare HTTP/1.1 server for answers that a full server library would rewrite (ranges): each
// connection carries one request, answered with the text `answer` makes of its head.
class RawWeb {
public:
    using Answer = std::function<std::string(const std::string& head)>;
    explicit RawWeb(Answer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // The port was left at 0 for the system to choose, so it has to be read back.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawWeb() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        while (true) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            // The blank line may be split between two reads, so the whole head is searched each
            // time. A peer that closes early leaves a partial head, which is still answered.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const std::string out = answer_(head);
            for (std::size_t sent = 0; sent < out.size();) {
                // send may take only part of the text, and MSG_NOSIGNAL turns a client that hung
                // up into an error return instead of a SIGPIPE.
                const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace web_import_test
