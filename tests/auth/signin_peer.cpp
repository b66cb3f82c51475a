// The other programs of the sign-in tests, each a separate process so that it can run as another
// user and show its arguments in /proc:
//   signin_peer URL | signin_peer browse URL SLOW_MS  a browser: follows redirects with cookies,
//       "localhost" tried on ::1 first; the second form first waits for a line on standard input
//       (its start-up) and waits SLOW_MS between connecting and sending each request to localhost.
//       Prints "status N" for the last answer.
//   signin_peer listen6 PORT | hold4 PORT  listens on [::1]:PORT or 127.0.0.1:PORT, prints
//       "ready", then "got LINE" for each request line.
//   signin_peer snoop PORT CODE  prints "ready", then reads every /proc/*/cmdline; for each
//       address naming PORT it prints "seen URL", requests it on both loopback addresses, sends
//       /callback with CODE and every state it saw, prints each answer and then "done URL". Once
//       it has seen one it also keeps trying to bind PORT on both addresses and prints
//       "bound ADDRESS" if it can.
//   signin_peer flood PORT SECONDS  8 threads open about 100 idle connections a second for
//       SECONDS; prints "ready" after the first, "opened N" at the end.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
std::mutex out_mu;

void say(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
}

int connect_loopback(bool v6, int port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listen_loopback(bool v6, int port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    int rc;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string location;
    std::vector<std::string> cookies;  // name=value
};

// One GET on a connection of its own, waiting `slow` before sending it.
Answer get(bool v6, int port, const std::string& target, const std::string& host, const std::string& cookie,
           std::chrono::milliseconds slow = 0ms) {
    Answer answer;
    const int fd = connect_loopback(v6, port);
    if (fd < 0) return answer;
    timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::this_thread::sleep_for(slow);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::smatch m;
    if (std::regex_search(reply, m, std::regex("^HTTP/1\\.1 (\\d{3})"))) answer.status = std::stoi(m[1]);
    const std::regex header("\r\n([A-Za-z-]+): ([^\r]*)");
    for (auto it = std::sregex_iterator(reply.begin(), reply.begin() + static_cast<long>(std::min(reply.find("\r\n\r\n"), reply.size())), header);
         it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "location") answer.location = (*it)[2];
        if (name == "set-cookie") {
            const std::string v = (*it)[2];
            answer.cookies.push_back(v.substr(0, v.find(';')));
        }
    }
    return answer;
}

struct Url {
    std::string host;
    int port = 80;
    std::string target;
};

bool parse_url(const std::string& url, Url& out) {
    std::smatch m;
    if (!std::regex_match(url, m, std::regex("http://(\\[[^\\]]*\\]|[^/:]+)(?::(\\d+))?(/.*)?"))) return false;
    out.host = m[1];
    out.port = m[2].matched ? std::stoi(m[2]) : 80;
    out.target = m[3].matched ? std::string(m[3]) : "/";
    return true;
}

int browse(const std::string& start, std::chrono::milliseconds slow, bool wait) {
    std::string line;
    if (wait) std::getline(std::cin, line);
    std::map<std::string, std::map<std::string, std::string>> jar;  // host -> name -> value
    std::string url = start;
    Answer answer;
    for (int hop = 0; hop < 8; ++hop) {
        Url u;
        if (!parse_url(url, u)) break;
        std::string cookie;
        for (const auto& [name, value] : jar[u.host]) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
        const std::string host = u.host + ":" + std::to_string(u.port);
        if (u.host == "localhost") {
            answer = get(true, u.port, u.target, host, cookie, slow);
            if (answer.status == 0) answer = get(false, u.port, u.target, host, cookie, slow);
        } else {
            answer = get(u.host == "[::1]", u.port, u.target, host, cookie);
        }
        for (const auto& c : answer.cookies)
            if (const auto eq = c.find('='); eq != std::string::npos) jar[u.host][c.substr(0, eq)] = c.substr(eq + 1);
        if (answer.status < 300 || answer.status > 399 || answer.location.empty()) break;
        url = answer.location;
    }
    say("status " + std::to_string(answer.status));
    return answer.status == 200 ? 0 : 1;
}

int listen_and_log(bool v6, int port) {
    const int fd = listen_loopback(v6, port);
    if (fd < 0) {
        say("cannot listen");
        return 1;
    }
    say("ready");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        timeval patience{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) {
            const std::string req(buf, static_cast<std::size_t>(n));
            say("got " + req.substr(0, req.find("\r\n")));
        }
        ::close(c);
    }
    return 0;
}

std::vector<std::string> command_lines() {
    std::vector<std::string> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (auto& c : text)
            if (c == '\0') c = ' ';
        out.push_back(text);
    }
    ::closedir(proc);
    return out;
}

int snoop(int port, const std::string& code) {
    say("ready");
    const std::string p = std::to_string(port);
    const std::regex address("https?://[^ ]*");
    const std::regex state_value("state=([^& ]*)");
    std::set<std::string> done, states;
    std::vector<int> held;
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto try_binding = [&] {
        for (bool v6 : {false, true})
            if (const int fd = listen_loopback(v6, port); fd >= 0) {
                held.push_back(fd);
                say(std::string("bound ") + (v6 ? "[::1]" : "127.0.0.1"));
            }
    };
    while (std::chrono::steady_clock::now() < until) {
        if (!done.empty()) try_binding();
        for (const auto& line : command_lines()) {
            for (auto it = std::sregex_iterator(line.begin(), line.end(), address); it != std::sregex_iterator(); ++it) {
                const std::string url = it->str();
                for (auto s = std::sregex_iterator(url.begin(), url.end(), state_value); s != std::sregex_iterator(); ++s)
                    states.insert((*s)[1]);
                if (url.find(":" + p + "/") == std::string::npos || !done.insert(url).second) continue;
                say("seen " + url);
                Url u;
                if (!parse_url(url, u)) continue;
                std::string cookie;
                for (bool v6 : {true, false}) {
                    const auto a = get(v6, port, u.target, "localhost:" + p, "");
                    say("answer " + std::to_string(a.status) + " " + a.location);
                    for (auto s = std::sregex_iterator(a.location.begin(), a.location.end(), state_value);
                         s != std::sregex_iterator(); ++s)
                        states.insert((*s)[1]);
                    for (const auto& c : a.cookies) cookie = c;
                }
                std::set<std::string> tried = states;
                tried.insert("");
                for (const auto& s : tried)
                    for (bool v6 : {true, false}) {
                        const auto a = get(v6, port, "/callback?code=" + code + "&state=" + s, "localhost:" + p, cookie);
                        say("callback " + std::to_string(a.status) + " state=" + s);
                    }
                try_binding();
                say("done " + url);
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    for (int fd : held) ::close(fd);
    return 0;
}

int flood(int port, int seconds) {
    std::atomic<int> opened{0};
    std::mutex mu;
    std::vector<int> idle;
    std::vector<std::thread> threads;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                const int fd = connect_loopback((i + t) % 2 == 1, port);
                if (fd >= 0) {
                    std::lock_guard lock(mu);
                    idle.push_back(fd);
                    if (opened.fetch_add(1) == 0) say("ready");
                }
                std::this_thread::sleep_for(80ms);
            }
        });
    for (auto& t : threads) t.join();
    say("opened " + std::to_string(opened.load()));
    for (int fd : idle) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 1 && a[0].rfind("http", 0) == 0) return browse(a[0], 0ms, false);
    if (a.size() == 3 && a[0] == "browse") return browse(a[1], std::chrono::milliseconds(std::stoi(a[2])), true);
    if (a.size() == 2 && (a[0] == "listen6" || a[0] == "hold4")) return listen_and_log(a[0] == "listen6", std::stoi(a[1]));
    if (a.size() == 3 && a[0] == "snoop") return snoop(std::stoi(a[1]), a[2]);
    if (a.size() == 3 && a[0] == "flood") return flood(std::stoi(a[1]), std::stoi(a[2]));
    std::cerr << "usage: signin_peer URL | browse URL SLOW_MS | listen6 PORT | hold4 PORT | snoop PORT CODE | flood PORT SECONDS\n";
    return 2;
}
