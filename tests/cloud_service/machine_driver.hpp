/*
 * Runs one child process per object and talks to it in JSON lines over two pipes. A reader thread
 * appends each parsed output line to a shared list, and the waiting methods search that list from
 * a given index, sleeping on a condition variable until a match, the end of the output or a
 * timeout. Callers therefore take `line_count` before they trigger something and pass it on as
 * `from`, so that a quick event is not missed. `start` must come before `call`, and a restart
 * needs `stop` or `kill_hard` first.
 */
#pragma once
// Starts the test machine (the real back end) as a child process with a data folder of its own,
// sends it commands and follows its events. Kill it with `kill_hard` and start it again on the
// same folder with `start`.
//
//   cloud_service::MachineDriver a("a", service.api_base());
//   a.start();
//   a.call("machine_sign_in");
//   a.sync();                                   // one whole cycle that began after the call

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cloud_service {

class MachineDriver {
public:
    using Json = nlohmann::json;

    // `name` must be a single path component: the home becomes /tmp/tsn-machine-XXXXXX/name, and
    // the destructor deletes the parent of that home.
    MachineDriver(std::string name, std::string api_base, std::string program)
        : api_base_(std::move(api_base)), program_(std::move(program)) {
        char tmpl[] = "/tmp/tsn-machine-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        home_ /= name;
        data_ = home_ / "data" / "com.tessarindo.app";
        std::filesystem::create_directories(data_ / "sounds");
        std::filesystem::create_directories(home_ / "state");
        std::filesystem::create_directories(home_ / "run");
        // XDG_RUNTIME_DIR is expected to be open to its owner alone, hence mode 0700.
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    }
    ~MachineDriver() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(home_.parent_path(), ec);
    }

    const std::filesystem::path& data() const { return data_; }
    pid_t pid() const { return pid_; }

    // Needs a stopped machine, since assigning to `reader_` while it is still joinable would
    // terminate the test. Files in the home survive a restart, but the line list is emptied, so
    // indexes taken earlier no longer apply.
    void start() {
        int in[2], out[2];
        // Close-on-exec keeps these pipe ends out of other machines' processes, where an inherited
        // copy would hold back the end of file. The dup2 copies on 0 and 1 do not carry the flag
        // and survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        {
            std::lock_guard lock(mu_);
            lines_.clear();
            ended_ = false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // The environment is changed in the child only, so several machines can run side by
            // side. `data_` lies under the XDG_DATA_HOME set here; change the two together.
            const std::string h = home_.string();
            ::setenv("HOME", h.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (h + "/state").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
            ::setenv("TSN_CLOUD_API_BASE", api_base_.c_str(), 1);
            ::setenv("TSN_AUDIO_BACKEND", "simulated", 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            if (!std::getenv("TSN_MACHINE_LOGS")) {
                // Appending keeps the log of earlier runs on the same home, so `log_tail` can
                // reach back past a restart.
                const int log = ::open((h + "/machine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                ::dup2(log, 2);
            }
            ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this, fd = from_] { read_lines(fd); });
        // A child that fails to exec or dies early closes its output, which ends this wait at once
        // instead of after 60 seconds.
        auto ready = wait_line([](const Json& l) { return l.contains("ready"); }, 0, std::chrono::seconds(60));
        if (!ready || !(*ready)["ready"].get<bool>()) throw std::runtime_error("the machine did not start");
    }

    // SIGKILL: no exit handler, no flush, exactly as a crash.
    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap();
    }

    // Closing the child's input ends its command loop, and it then has about 5 seconds (500 polls
    // of 10 ms) to exit by itself before SIGKILL. Does nothing when no child runs, so the
    // destructor may follow a `kill_hard`.
    void stop() {
        if (pid_ <= 0) return;
        ::close(to_);
        to_ = -1;
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        reap();
    }

    // {"ok": .., "value" | "error": ..}
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        // Answers carry no id: the first answer line at or after `from` is taken as this
        // command's. With from = 7, events at 7 and 8 are passed over and an answer at 9 is
        // returned. Calls must therefore not overlap.
        const std::size_t from = line_count();
        const std::string line = Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
        auto answer = wait_line([](const Json& l) { return l.contains("answer"); }, from, std::chrono::seconds(60));
        if (!answer) throw std::runtime_error("no answer to " + cmd);
        return (*answer)["answer"];
    }
    Json value_of(const std::string& cmd, const Json& args = Json::object()) {
        Json a = call(cmd, args);
        if (!a["ok"].get<bool>()) throw std::runtime_error(cmd + " failed: " + a["error"].dump());
        return a["value"];
    }

    // Asks for a cycle and waits for the end of one that began after the request.
    Json sync(std::chrono::seconds timeout = std::chrono::seconds(120)) {
        // Marked before the command is sent, because the "syncing" event can arrive ahead of the
        // answer to `sync_now`.
        const std::size_t from = line_count();
        value_of("sync_now");
        return wait_cycle(from, timeout);
    }
    // The state at the end of the first cycle that starts after line `from`.
    Json wait_cycle(std::size_t from, std::chrono::seconds timeout = std::chrono::seconds(120)) {
        auto started = wait_line([](const Json& l) { return is_state(l, "syncing"); }, from, timeout);
        if (!started) throw std::runtime_error("no cycle started; the machine's log ends:\n" + log_tail());
        // Finds the line the wait has just matched; lines are only appended, so its index holds.
        // With "syncing" at 12, the search for the end begins at 13, and further "syncing" lines
        // are skipped. Each of the two waits has the full timeout, so the whole may take twice as
        // long.
        const std::size_t at = index_of_next(from, [](const Json& l) { return is_state(l, "syncing"); });
        auto ended = wait_line([](const Json& l) { return is_state(l, "") && l["payload"]["phase"] != "syncing"; }, at + 1,
                               timeout);
        if (!ended) throw std::runtime_error("the cycle did not end; the machine's log ends:\n" + log_tail());
        return (*ended)["payload"];
    }
    // The payload of the first "sync-state-changed" with this phase after line `from`.
    Json wait_state(const std::string& phase, std::size_t from, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto found = wait_line([&](const Json& l) { return is_state(l, phase); }, from, timeout);
        if (!found) throw std::runtime_error("no state " + phase);
        return (*found)["payload"];
    }
    // The payload of the first "sync-state-changed" after line `from` whose `flag` is true.
    Json wait_state_with(const std::string& flag, std::size_t from, std::chrono::seconds timeout = std::chrono::seconds(120)) {
        // A payload without the flag counts as false.
        auto found = wait_line([&](const Json& l) { return is_state(l, "") && l["payload"].value(flag, false); }, from,
                               timeout);
        if (!found) throw std::runtime_error("no state with " + flag + "; the machine's log ends:\n" + log_tail());
        return (*found)["payload"];
    }
    std::size_t line_count() {
        std::lock_guard lock(mu_);
        return lines_.size();
    }
    // The payloads of one event since line `from`.
    std::vector<Json> events(const std::string& name, std::size_t from = 0) {
        std::lock_guard lock(mu_);
        std::vector<Json> out;
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].value("event", "") == name) out.push_back(lines_[i]["payload"]);
        return out;
    }

    // Sounds laid out as the library keeps them: entries in "soundboard.json", files in sounds/.
    void write_library(const Json& sounds, const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [id, bytes] : files) std::ofstream(data_ / "sounds" / (id + ".wav"), std::ios::binary) << bytes;
        Json store{{"pads", {{"sounds", sounds}}}};
        std::ofstream(data_ / "soundboard.json") << store.dump(2);
    }
    // Looks up a top-level key only. A missing file, unreadable JSON, a missing key and a stored
    // null all come back as null.
    Json stored(const std::string& file, const std::string& key) {
        std::ifstream in(data_ / file);
        std::stringstream s;
        s << in.rdbuf();
        auto v = Json::parse(s.str(), nullptr, false);
        if (v.is_discarded() || !v.is_object() || !v.contains(key)) return Json();
        return v[key];
    }
    std::string file_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The last lines the machine logged (kept in its home; TSN_MACHINE_LOGS shows them instead).
    std::string log_tail(std::size_t lines = 30) {
        std::ifstream in(home_ / "machine.log");
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        std::string out;
        // With 100 lines and a limit of 30 this starts at 70; with 10 lines it starts at 0, as the
        // unsigned subtraction would wrap.
        for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
        return out;
    }

private:
    // An empty `phase` matches every state event. `l` must be a JSON object, since value() throws
    // on other types.
    static bool is_state(const Json& l, const std::string& phase) {
        if (l.value("event", "") != "sync-state-changed") return false;
        return phase.empty() || l["payload"].value("phase", "") == phase;
    }

    template <class Pred>
    std::size_t index_of_next(std::size_t from, Pred pred) {
        std::lock_guard lock(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (pred(lines_[i])) return i;
        return lines_.size();
    }

    template <class Pred>
    std::optional<Json> wait_line(Pred pred, std::size_t from, std::chrono::seconds timeout) {
        std::unique_lock lock(mu_);
        std::optional<Json> found;
        cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (pred(lines_[i])) {
                    found = lines_[i];
                    return true;
                }
            return ended_;
        });
        return found;
    }

    void read_lines(int fd) {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            // A read may end in the middle of a line: the remainder stays in `pending` until its
            // newline comes, and is dropped if the output ends first. Lines that are not JSON are
            // left out and take no index.
            for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                auto line = Json::parse(pending.substr(0, at), nullptr, false);
                pending.erase(0, at + 1);
                if (line.is_discarded()) continue;
                std::lock_guard lock(mu_);
                lines_.push_back(std::move(line));
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    // The order matters: once the child is gone its output ends, which lets the reader finish, and
    // `from_` is closed only after the join so that the reader never reads a reused descriptor.
    // The wait has no timeout, so callers send SIGKILL first unless the child was already
    // collected.
    void reap() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        if (reader_.joinable()) reader_.join();
        if (from_ >= 0) ::close(from_);
        from_ = -1;
    }

    std::string api_base_, program_;
    std::filesystem::path home_, data_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    // Guards `lines_` and `ended_`, which the reader writes. The pid and descriptors have no lock
    // and belong to the thread that drives the machine.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
    bool ended_ = false;
};

}  // namespace cloud_service
