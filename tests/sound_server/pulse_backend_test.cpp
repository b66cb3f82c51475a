#include "monitor_recorder.hpp"
#include "server_support.hpp"

#include "platform/audio/pipewire/pipewire_backend.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace sound_server_test;
using namespace std::chrono_literals;

namespace {

class Pulse : public ::testing::Test {
protected:
    std::shared_ptr<plat::pulse::PulseBackend> backend;
    std::shared_ptr<plat::DeviceEnumerator> enumerator;
    std::vector<std::string> modules;

    void SetUp() override {
        if (!private_server_running()) GTEST_SKIP() << "no private sound server (scripts/audio-server)";
        std::string error;
        backend = plat::pulse::PulseBackend::connect(error);
        ASSERT_TRUE(backend) << error;
        enumerator = backend->enumerator();
    }
    void TearDown() override {
        for (auto& m : modules) run("pactl unload-module " + m);
    }
    // A private null sink, removed after the test.
    std::string load_sink(const std::string& name) {
        std::string index = run("pactl load-module module-null-sink sink_name=" + name +
                                " rate=48000 format=float32le channels=2 sink_properties=device.description=" + name);
        EXPECT_FALSE(index.empty());
        modules.push_back(index);
        return index;
    }
    static std::vector<std::string> lines(const std::string& s) {
        std::vector<std::string> out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Names in column 2 of `pactl list short KIND`.
    static std::vector<std::string> server_names(const std::string& kind) {
        std::vector<std::string> out;
        for (auto& l : lines(run("pactl list short " + kind))) {
            std::istringstream f(l);
            std::string index, name;
            f >> index >> name;
            out.push_back(name);
        }
        return out;
    }
    // Sink indices the server's sink inputs play on.
    static std::vector<std::string> sink_input_sinks() {
        std::vector<std::string> out;
        for (auto& l : lines(run("pactl list short sink-inputs"))) {
            std::istringstream f(l);
            std::string index, sink;
            f >> index >> sink;
            out.push_back(sink);
        }
        return out;
    }
    static std::string sink_index(const std::string& name) {
        for (auto& l : lines(run("pactl list short sinks"))) {
            std::istringstream f(l);
            std::string index, n;
            f >> index >> n;
            if (n == name) return index;
        }
        return "";
    }
};

bool is_test_sink(const std::string& id) { return id.find("tsn_test_") != std::string::npos; }


// Each connection starts its loop and queues a call to it: a loop that runs the call before it is
// queued whole must not bring the process down.
TEST_F(Pulse, ConnectingOverAndOverLeavesEveryConnectionWorking) {
    for (int i = 0; i < 300; ++i) {
        std::string error;
        auto again = plat::pulse::PulseBackend::connect(error);
        ASSERT_TRUE(again) << "connection " << i << ": " << error;
    }
}

TEST_F(Pulse, ListedDevicesMatchTheServer) {
    std::vector<std::string> want;
    for (auto& n : server_names("sinks")) want.push_back("sink:" + n);
    for (auto& n : server_names("sources"))
        if (n.size() < 8 || n.substr(n.size() - 8) != ".monitor") want.push_back("source:" + n);
    std::shared_ptr<plat::EndpointCollection> c;
    ASSERT_EQ(enumerator->enum_audio_endpoints(plat::DataFlow::All, plat::device_state::kActive, c), plat::code::kOk);
    std::uint32_t n = 0;
    c->get_count(n);
    std::vector<std::string> got;
    bool cable_found = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::shared_ptr<plat::Endpoint> e;
        ASSERT_EQ(c->item(i, e), plat::code::kOk);
        std::u16string id;
        e->get_id(id);
        got.push_back(plat::utf16_to_utf8(id));
        std::shared_ptr<plat::PropertyStore> store;
        e->open_property_store(plat::StorageAccess::Read, store);
        plat::PropVariant v;
        store->get_value(plat::property::kFriendlyName, v);
        if (std::u16string(v.wide.data()) == u"CABLE Input") {
            cable_found = true;
            plat::DataFlow flow;
            e->get_data_flow(flow);
            EXPECT_EQ(flow, plat::DataFlow::Render);
        }
    }
    // Other tests may add private sinks meanwhile.
    std::erase_if(want, is_test_sink);
    std::erase_if(got, is_test_sink);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(cable_found);

    std::shared_ptr<plat::Endpoint> def;
    ASSERT_EQ(enumerator->get_default_audio_endpoint(plat::DataFlow::Capture, plat::Role::Console, def), plat::code::kOk);
    std::u16string id;
    def->get_id(id);
    EXPECT_EQ(plat::utf16_to_utf8(id), "source:" + run("pactl get-default-source"));
    // Capture endpoints offer float.
    std::shared_ptr<plat::AudioClient> client;
    ASSERT_EQ(def->activate(plat::guid::kAudioClient, client), plat::code::kOk);
    plat::OwnedWaveFormat mix;
    ASSERT_EQ(client->get_mix_format(mix), plat::code::kOk);
    ASSERT_NE(plat::as_extensible(&mix->format), nullptr);
    EXPECT_EQ(mix->sub_format, plat::guid::kSubtypeFloat);
}

// Plays a 1 kHz tone into a sink in stereo `out` format and records it back from the sink's
// monitor in stereo `in` format, then checks its level and pitch on the last second.
void expect_tone_back(plat::DeviceEnumerator& enumerator, const std::string& sink, plat::StreamFormat out_format,
                      plat::StreamFormat in_format) {
    auto device = endpoint_by_id(enumerator, sink);
    ASSERT_TRUE(device) << sink;
    std::shared_ptr<plat::AudioClient> rc, cc;
    ASSERT_EQ(device->activate(plat::guid::kAudioClient, rc), plat::code::kOk);
    ASSERT_EQ(device->activate(plat::guid::kAudioClient, cc), plat::code::kOk);
    // Roomy buffers: this measures the signal path, and parallel tests load the machine.
    auto out = open_stream(rc, 0, 1'000'000, out_format);
    auto in = open_stream(cc, plat::stream_flag::kLoopback, 2'000'000, in_format);
    ASSERT_EQ(out.status, plat::code::kOk);
    ASSERT_EQ(in.status, plat::code::kOk);
    ASSERT_TRUE(out.render && in.capture);
    ASSERT_EQ(out.client->start(), plat::code::kOk);
    ASSERT_EQ(in.client->start(), plat::code::kOk);

    const double amplitude = 0.5, freq = 1000.0;
    const double out_rate = out_format.rate, in_rate = in_format.rate;
    std::uint64_t phase = 0;
    std::vector<float> captured;
    plat::Event events[2] = {out.event, in.event};
    const auto end = std::chrono::steady_clock::now() + 4000ms;
    while (std::chrono::steady_clock::now() < end) {
        const auto w = plat::wait_for_multiple_objects(events, false, 200);
        ASSERT_NE(w, plat::kWaitFailed);
        std::uint32_t padding = 0;
        ASSERT_EQ(out.client->get_current_padding(padding), plat::code::kOk);
        if (const std::uint32_t free = out.buffer_frames - padding) {
            std::uint8_t* data;
            ASSERT_EQ(out.render->get_buffer(free, data), plat::code::kOk);
            for (std::uint32_t i = 0; i < free; ++i, ++phase) {
                const double v = amplitude * std::sin(2 * std::numbers::pi * freq * phase / out_rate);
                for (int c = 0; c < 2; ++c)
                    plat::encode_sample(v, data + i * out_format.block_align + c * out_format.sample_bytes, out_format.kind);
            }
            ASSERT_EQ(out.render->release_buffer(free, 0), plat::code::kOk);
        }
        for (;;) {
            std::uint8_t* data;
            std::uint32_t frames, flags;
            if (in.capture->get_buffer(data, frames, flags, nullptr, nullptr) != plat::code::kOk) break;
            for (std::uint32_t i = 0; i < frames; ++i)
                captured.push_back((flags & plat::buffer_flag::kSilent)
                                       ? 0.f
                                       : static_cast<float>(plat::decode_sample(data + i * in_format.block_align, in_format.kind)));
            in.capture->release_buffer(frames);
        }
    }
    // The last second.
    const auto second = static_cast<std::size_t>(in_rate);
    ASSERT_GT(captured.size(), second * 3 / 2) << "the monitor delivered too little";
    std::vector<float> tail(captured.end() - static_cast<std::ptrdiff_t>(second), captured.end());
    // Level: the median of 20 ms blocks, so a dropout under load does not count as gain.
    const std::size_t block = second / 50;
    std::vector<double> blocks;
    for (std::size_t at = 0; at + block <= tail.size(); at += block) {
        double sum = 0;
        for (std::size_t i = at; i < at + block; ++i) sum += static_cast<double>(tail[i]) * tail[i];
        blocks.push_back(std::sqrt(sum / block));
    }
    std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
    const double db = 20 * std::log10(blocks[blocks.size() / 2] / (amplitude / std::sqrt(2.0)));
    EXPECT_NEAR(db, 0.0, 0.5);
    // Frequency: the median length of the tone's cycles (between rising zero crossings, found to a
    // fraction of a sample), so a late wake of this loop, the rig's own feeder and recorder, spoils
    // only the cycles it falls in while a wrong rate moves them all.
    std::vector<double> cycles;
    double last = -1;
    for (std::size_t i = 1; i < tail.size(); ++i)
        if (tail[i - 1] < 0 && tail[i] >= 0) {
            const double at = static_cast<double>(i - 1) + tail[i - 1] / (tail[i - 1] - tail[i]);
            if (last >= 0) cycles.push_back(at - last);
            last = at;
        }
    ASSERT_GT(cycles.size(), freq / 2) << "no tone in the last second";
    const double nominal = in_rate / freq;
    const auto glitches = std::count_if(cycles.begin(), cycles.end(), [&](double c) { return std::fabs(c - nominal) > 0.5; });
    std::nth_element(cycles.begin(), cycles.begin() + cycles.size() / 2, cycles.end());
    const double measured = in_rate / cycles[cycles.size() / 2];
    std::printf("%s: %.2f dB, %.3f Hz, %zd of %zu cycles off by half a sample or more\n", sink.c_str(), db, measured,
                glitches, cycles.size());
    EXPECT_NEAR(measured, freq, 2.0);
}

constexpr plat::StreamFormat kFloat48k{plat::SampleKind::F32, 2, 48000, 8, 4};

// A render stream at the least buffer asks its sink for a latency that lets it sleep between
// renders: the server wakes the sink as often as its configured latency, and at its 0.5 ms floor
// the daemon spent a sixth of a core more on our two outputs.
TEST_F(Pulse, ALowLatencyRenderStreamLeavesItsSinkMillisecondsPerWakeup) {
    if (server_is_pipewire()) GTEST_SKIP() << "PipeWire runs its graph at one quantum for all sinks";
    load_sink("tsn_test_wakeups");
    auto device = endpoint_by_id(*enumerator, "sink:tsn_test_wakeups");
    ASSERT_TRUE(device);
    std::shared_ptr<plat::AudioClient> client;
    ASSERT_EQ(device->activate(plat::guid::kAudioClient, client), plat::code::kOk);
    auto out = open_stream(client);
    ASSERT_EQ(out.status, plat::code::kOk);
    ASSERT_EQ(out.client->start(), plat::code::kOk);
    // "configured N usec" on the sink's latency line.
    long configured = -1;
    bool in_sink = false;
    for (auto& l : lines(run("pactl list sinks"))) {
        if (l.find("Name: ") != std::string::npos) in_sink = l.find("tsn_test_wakeups") != std::string::npos;
        if (const auto at = l.find("configured "); in_sink && at != std::string::npos && l.find("Latency:") != std::string::npos)
            configured = std::atol(l.c_str() + at + 11);
    }
    EXPECT_GE(configured, 1000) << "the sink wakes every " << configured << " us";
    out.client->stop();
}

TEST_F(Pulse, ToneThroughTheCableComesBackFromItsMonitor) {
    expect_tone_back(*enumerator, "sink:cable_input", kFloat48k, kFloat48k);
}


// Fills a float stereo render stream with frames that carry their index: frame k is
// 0.05 + 0.9 (k mod kWrap) / kWrap. It runs on the server connection's own thread; `stall_every`
// holds that thread `stall` long once in so many frames, `stall_times` times, as a busy machine may.
struct IndexWriter final : plat::PeriodHandler {
    static constexpr std::uint32_t kWrap = 24000;
    Stream* out = nullptr;
    std::uint64_t written = 0;
    std::uint64_t stall_every = 0;
    std::chrono::milliseconds stall{0};
    int stall_times = 0;
    std::atomic<int> stalls{0};
    // The longest time between two calls since `watch` (the one still open included).
    std::atomic<bool> watching{false};
    std::atomic<std::int64_t> last_ns{0}, longest_ns{0};
    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void watch() {
        last_ns = now_ns();
        watching = true;
    }
    double longest_gap_ms() {
        watching = false;
        return static_cast<double>(std::max(longest_ns.load(), now_ns() - last_ns.load())) / 1e6;
    }
    void on_period(std::uint32_t) noexcept override {
        if (watching.load()) {
            const std::int64_t now = now_ns();
            longest_ns = std::max(longest_ns.load(), now - last_ns.load());
            last_ns = now;
        }
        if (stall_every && stalls.load() < stall_times && written >= (stalls.load() + 1) * stall_every) {
            std::this_thread::sleep_for(stall);
            ++stalls;
        }
        std::uint32_t padding = 0;
        if (out->client->get_current_padding(padding) != plat::code::kOk) return;
        const std::uint32_t free = out->buffer_frames - padding;
        std::uint8_t* data = nullptr;
        if (free == 0 || out->render->get_buffer(free, data) != plat::code::kOk) return;
        auto* f = reinterpret_cast<float*>(data);
        for (std::uint32_t i = 0; i < free; ++i, ++written)
            f[2 * i] = f[2 * i + 1] = 0.05f + 0.9f * static_cast<float>(written % kWrap) / kWrap;
        out->render->release_buffer(free, 0);
    }
};

// An IndexWriter rendering into the cable while a recorder takes the cable's monitor.
struct IndexedCable {
    MonitorRecorder recorder{std::vector<std::string>{"cable_input.monitor"}, 10};
    Stream out;
    IndexWriter writer;

    ::testing::AssertionResult start(plat::DeviceEnumerator& enumerator) {
        if (!recorder.ok() || !recorder.wait_started()) return ::testing::AssertionFailure() << "the cable's monitor is not recorded";
        auto device = endpoint_by_id(enumerator, "sink:cable_input");
        std::shared_ptr<plat::AudioClient> client;
        if (!device || device->activate(plat::guid::kAudioClient, client) != plat::code::kOk)
            return ::testing::AssertionFailure() << "no cable";
        out = open_stream(client);
        if (out.status != plat::code::kOk) return ::testing::AssertionFailure() << "the stream did not open: " << out.status;
        writer.out = &out;
        if (out.client->set_period_handler(&writer) != plat::code::kOk || out.client->start() != plat::code::kOk)
            return ::testing::AssertionFailure() << "the stream did not start";
        return ::testing::AssertionSuccess();
    }
    // Stops the stream; what the monitor heard.
    std::vector<float> finish() {
        out.client->stop();
        out.client->set_period_handler(nullptr);
        return recorder.finish()[0].samples;
    }
};


// A render stream with no recording beside it (the microphone lost, pads still playing) is
// written each request whole: the server plays every frame, none skipped for a late write. A
// request written short skips frames on the server at each request, hundreds of times in the
// run; a machine that holds the loop thread off its CPU longer than the queue lasts may empty
// the server once or twice (8 frames once in a loaded run), after which the queue lengthens.
TEST_F(Pulse, ARenderStreamAloneLosesNoFrame) {
    // PipeWire's own PulseAudio server skips a few hundred frames of a stream now and then (1 run
    // in 3 here); the session uses the native backend there.
    if (server_is_pipewire()) GTEST_SKIP() << "PipeWire's pulse server skips frames of its own";
    IndexedCable run;
    ASSERT_TRUE(run.start(*enumerator));
    std::this_thread::sleep_for(2500ms);
    const auto track = run.finish();

    // The frames skipped between those heard in a row.
    long previous = -1, heard = 0, skipped = 0, holes = 0;
    std::size_t gap = 0, longest_gap = 0;
    for (const float v : track) {
        if (v < 0.01f) {
            ++gap;
            continue;
        }
        const long k = std::lround((v - 0.05f) / 0.9f * IndexWriter::kWrap);
        if (previous >= 0) {
            const long step = (k - previous + IndexWriter::kWrap) % IndexWriter::kWrap;
            skipped += step - 1;
            holes += step > 1;
            longest_gap = std::max(longest_gap, gap);
        }
        previous = k;
        gap = 0;
        ++heard;
    }
    std::printf("%ld frames heard, longest silence inside %.1f ms, %ld frames skipped in %ld places\n", heard,
                longest_gap / 48.0, skipped, holes);
    EXPECT_GE(heard, 48000) << "the stream was not heard";
    EXPECT_LE(holes, 2) << "the server skipped frames written late, " << skipped << " of them";
}

// A client held off its CPU longer than the server's queue lasts makes the server run dry once;
// the stream's queue then grows, and the same stall again is ridden out. (A loaded machine may
// empty the server elsewhere too, which only lengthens the queue sooner.)
TEST_F(Pulse, AStallThatEmptiedTheServerOnceIsRiddenOutAfter) {
    constexpr int kStalls = 8;
    IndexedCable run;
    run.writer.stall_every = 19200;  // 0.4 s
    run.writer.stall = 15ms;
    run.writer.stall_times = kStalls;
    ASSERT_TRUE(run.start(*enumerator));
    while (run.writer.stalls.load() < kStalls) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    const auto track = run.finish();

    // Where each silence inside the stream began, in stalls from the stream's start: stall n
    // empties the server at about n, less the queue's length.
    std::vector<double> dry_at;
    std::size_t first = 0, gap = 0;
    bool heard = false;
    for (std::size_t i = 0; i < track.size(); ++i) {
        if (track[i] < 0.01f) {
            ++gap;
            continue;
        }
        if (!heard) first = i;
        else if (gap >= 48) dry_at.push_back(static_cast<double>(i - gap - first) / static_cast<double>(run.writer.stall_every));
        heard = true;
        gap = 0;
    }
    std::string where;
    std::set<long> late;  // stalls after the third that emptied the server (one may do so in two silences)
    for (double at : dry_at) {
        char text[16];
        std::snprintf(text, sizeof text, " %.2f", at);
        where += text;
        const long n = std::lround(at);
        if (n > 3 && n <= kStalls && std::abs(at - static_cast<double>(n)) < 0.2) late.insert(n);
    }
    std::printf("the server ran dry %zu times in %d stalls, at stall%s\n", dry_at.size(), kStalls, where.c_str());
    EXPECT_TRUE(heard) << "the stream was not heard";
    EXPECT_LE(late.size(), 1u) << late.size() << " of stalls 4 to " << kStalls << " still emptied the server; it ran dry at stall" << where;
}

bool pin_to(const cpu_set_t& cpus) { return pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0; }

// Every thread of the rig's server processes (the pid files of its folder) to `cpus`.
void pin_server_to(const cpu_set_t& cpus) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(std::getenv("TSN_AUDIO_SERVER_DIR"), ec)) {
        if (entry.path().extension() != ".pid") continue;
        pid_t pid = 0;
        if (!(std::ifstream(entry.path()) >> pid) || pid <= 0) continue;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
            ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof cpus, &cpus);
    }
}

// A thread waiting for the server's answer that the machine keeps off its core (normal priority
// on a busy machine) does not hold the connection's loop thread, which moves every stream's
// audio: a condition variable's broadcast waits, once another thread waits behind it, until the
// waiter it woke before has left its wait. Here the server is stopped while two threads wait for
// its device list, one of them pinned to a core that a real-time spinner then holds; the server
// answers on while the second thread asks again and again, and the stream's callbacks go on.
TEST_F(Pulse, AWaiterKeptOffItsCoreDoesNotHoldTheLoopThread) {
    pid_t server = 0;
    for (const char* name : {"daemon.pid", "pulse.pid"}) {
        std::ifstream file(std::string(std::getenv("TSN_AUDIO_SERVER_DIR")) + "/" + name);
        if (file >> server) break;
    }
    if (server <= 0) GTEST_SKIP() << "the server's process is not known";
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core";
    int held = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) held = c;
    cpu_set_t one, rest = all;
    CPU_ZERO(&one);
    CPU_SET(held, &one);
    CPU_CLR(held, &rest);

    // The server's own threads off the held core: a server thread starved there (its main
    // thread at normal priority, on a machine whose other cores are busy too) asks for no audio
    // at all, which is the rig's stall, not the loop thread's.
    pin_server_to(rest);
    struct Unpin {
        const cpu_set_t& all;
        ~Unpin() { pin_server_to(all); }
    } unpin{all};

    IndexedCable cable;
    ASSERT_TRUE(cable.start(*enumerator));
    std::this_thread::sleep_for(300ms);

    // The spinner may take its core only at real-time priority.
    std::atomic<int> spinner_state{0};  // 1 spinning, -1 refused
    std::atomic<bool> spin{true}, asking{true};
    std::thread spinner([&] {
        pin_to(one);
        sched_param p{};
        p.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
            spinner_state = -1;
            return;
        }
        spinner_state = 1;
        while (spin.load()) {
        }
    });
    // Started before the server stops: the spinner only holds the core once the first waiter waits.
    while (spinner_state.load() == 0) std::this_thread::sleep_for(1ms);
    spin = false;
    spinner.join();
    if (spinner_state.load() < 0) {
        cable.finish();
        GTEST_SKIP() << "no real-time priority for the spinner";
    }

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    std::atomic<int> answered{0};
    std::thread held_off([&] {
        pin_to(one);
        plat::pulse::PulseBackend::Snapshot s;
        if (backend->snapshot(s)) ++answered;
    });
    std::thread behind([&] {
        pin_to(rest);
        while (asking.load()) {
            plat::pulse::PulseBackend::Snapshot s;
            if (backend->snapshot(s)) ++answered;
            // Asked back to back, the lists would keep the server's main thread from the stream.
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(100ms);  // both wait for the stopped server
    spin = true;
    spinner_state = 0;
    spinner = std::thread([&] {
        pin_to(one);
        sched_param p{};
        p.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        spinner_state = 1;
        const auto until = std::chrono::steady_clock::now() + 400ms;
        while (spin.load() && std::chrono::steady_clock::now() < until) {
        }
    });
    while (spinner_state.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    ::kill(server, SIGCONT);
    // Watched once the server has caught up after its stop, while the spinner still holds the core.
    std::this_thread::sleep_for(100ms);
    cable.writer.watch();
    std::this_thread::sleep_for(200ms);
    const double longest = cable.writer.longest_gap_ms();
    spin = false;
    spinner.join();
    asking = false;
    held_off.join();
    behind.join();
    cable.finish();

    std::printf("the loop thread went %.1f ms without a callback; %d device lists answered\n", longest, answered.load());
    EXPECT_GE(answered.load(), 2) << "the server did not answer";
    // Its stream asks every 5 ms.
    EXPECT_LT(longest, 100.0) << "the loop thread waited for the thread kept off its core";
}

// The native backend carries float streams at the graph's rate on its mixing node, and others
// (here a 44.1 kHz sink, and a 16-bit recording) on streams of their own, which convert.
TEST_F(Pulse, NativePipeWireCarriesEachFormatBackFromTheMonitor) {
    if (!server_is_pipewire()) GTEST_SKIP() << "the server is not PipeWire";
    const std::string odd = "tsn_test_44k_" + std::to_string(::getpid());
    modules.push_back(run("pactl load-module module-null-sink sink_name=" + odd +
                          " rate=44100 format=float32le channels=2 sink_properties=device.description=" + odd));
    std::string error;
    auto native = plat::pipewire::PipeWireBackend::connect(error);
    ASSERT_TRUE(native) << error;
    const struct {
        std::string sink;
        plat::StreamFormat out, in;
    } cases[] = {
        {"sink:cable_input", kFloat48k, kFloat48k},
        {"sink:" + odd, {plat::SampleKind::F32, 2, 44100, 8, 4}, {plat::SampleKind::S16, 2, 44100, 4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        // The registry shows a new sink within milliseconds.
        for (int i = 0; i < 100 && !endpoint_by_id(*native->enumerator(), c.sink); ++i) std::this_thread::sleep_for(20ms);
        expect_tone_back(*native->enumerator(), c.sink, c.out, c.in);
    }
}

TEST_F(Pulse, UnloadingASinkFailsItsPinnedStream) {
    const std::string name = "tsn_test_gone_" + std::to_string(::getpid());
    load_sink(name);
    std::shared_ptr<plat::Endpoint> ep;
    for (int i = 0; i < 50 && !ep; ++i) {
        ep = endpoint_by_id(*enumerator, "sink:" + name);
        if (!ep) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ep);
    std::shared_ptr<plat::AudioClient> client;
    ASSERT_EQ(ep->activate(plat::guid::kAudioClient, client), plat::code::kOk);
    auto s = open_stream(client);
    ASSERT_EQ(s.status, plat::code::kOk);
    ASSERT_EQ(s.client->start(), plat::code::kOk);
    run("pactl unload-module " + modules.back());
    modules.pop_back();
    // Drain the ordinary wakes until the stream reports its loss.
    plat::Status st = plat::code::kOk;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (st == plat::code::kOk && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(plat::wait_for_multiple_objects(std::span(&s.event, 1), false, 3000), plat::kWaitObject0);
        std::uint32_t padding = 0;
        st = s.client->get_current_padding(padding);
    }
    EXPECT_EQ(st, plat::code::kAudioDeviceInvalidated);
    EXPECT_EQ(ep->activate(plat::guid::kAudioClient, client), plat::code::kAudioDeviceInvalidated);
}

TEST_F(Pulse, DefaultStreamMovesWithTheDefaultSink) {
    const std::string a = "tsn_test_a_" + std::to_string(::getpid()), b = "tsn_test_b_" + std::to_string(::getpid());
    load_sink(a);
    load_sink(b);
    const std::string before = run("pactl get-default-sink");
    run("pactl set-default-sink " + a);
    struct Handler : plat::ActivationHandler {
        std::mutex m;
        std::condition_variable cv;
        plat::Status status = 1;
        std::shared_ptr<plat::AudioClient> client;
        plat::Status activate_completed(plat::ActivateOperation* op) override {
            std::lock_guard l(m);
            op->get_activate_result(status, client);
            cv.notify_all();
            return 0;
        }
    };
    auto h = std::make_shared<Handler>();
    std::shared_ptr<plat::ActivateOperation> op;
    ASSERT_EQ(backend->activate_default(plat::DataFlow::Render, h, op), plat::code::kOk);
    {
        std::unique_lock l(h->m);
        ASSERT_TRUE(h->cv.wait_for(l, 5s, [&] { return h->status != 1; }));
    }
    ASSERT_EQ(h->status, plat::code::kOk);
    auto s = open_stream(h->client);
    ASSERT_EQ(s.status, plat::code::kOk);
    ASSERT_EQ(s.client->start(), plat::code::kOk);
    auto on = [&](const std::string& sink) {
        const std::string idx = sink_index(sink);
        auto v = sink_input_sinks();
        return std::count(v.begin(), v.end(), idx);
    };
    auto wait_on = [&](const std::string& sink) {
        for (int i = 0; i < 100; ++i) {
            if (on(sink) > 0) return true;
            std::this_thread::sleep_for(30ms);
        }
        return false;
    };
    EXPECT_TRUE(wait_on(a));
    run("pactl set-default-sink " + b);
    EXPECT_TRUE(wait_on(b));
    EXPECT_EQ(on(a), 0);
    std::uint32_t padding = 0;
    EXPECT_EQ(s.client->get_current_padding(padding), plat::code::kOk);  // still alive
    run("pactl set-default-sink " + before);
}

}  // namespace
