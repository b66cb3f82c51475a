/*
 * Drives the capture, output and monitoring callbacks from three threads against a virtual clock
 * counted in nanoseconds. The scheduling loop in run_offline advances time in fixed steps, hands
 * the turn to the device whose buffer is due first and waits until that device gives it back. The
 * turn, the stop flag and the due times are shared under one mutex, so the callbacks run strictly
 * one after another. Ring statistics are sampled after each step, and the final figures are read
 * once the threads have been joined.
 */
#include "tools/tessarindo-offline/offline.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tsn::offline {

namespace {

// Splits nanoseconds into seconds and a remainder: 1'500'000'000 gives 1 s and 500'000'000 ns. The
// microphone's first capture time lies one buffer before zero; without the clamp the unsigned
// casts would turn it into a huge time.
audio_host::StreamInstant instant(std::int64_t ns) {
    if (ns < 0) ns = 0;
    return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// One device on its own thread: a buffer every period of virtual time.
struct Device {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::size_t frames = 480;
    double period_ns = 0;
    std::int64_t next_due = 0;  // virtual time of the next buffer, under the pace lock
    std::uint64_t calls = 0;
};

}  // namespace

OfflineReport run_offline(const OfflineOptions& o) {
    OfflineReport report;
    auto shared = std::make_shared<engine::EngineShared>(nullptr, nullptr);
    // The model runs inline: its worker would run on real time, which the virtual clock outruns.
    auto capture = engine::capture_data_callback(shared, o.session, o.mic_channels, o.mic_rate,
                                                      dsp::build_model_denoiser, /*model_inline=*/true);
    auto output = engine::output_data_callback(shared, o.out_channels, o.out_rate);
    auto monitoring = engine::monitoring_data_callback(shared, o.mon_channels, o.mon_rate);
    // If several callbacks failed, the last message is kept. The return comes before any thread
    // starts, so nothing needs joining.
    for (const std::string* e : {&capture.error(), &output.error(), &monitoring.error()})
        if (!e->empty()) report.error = *e;
    if (!report.error.empty()) return report;

    auto setup = [&](Device& d, std::uint32_t rate, std::uint16_t channels, double ppm) {
        d.rate = rate;
        d.channels = channels;
        // At 44100 Hz and 10 ms this gives 441 frames. The minimum of one keeps the period above
        // zero; with a zero period a device would stay due forever and the scheduler would never
        // leave its step.
        d.frames = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(rate * o.buffer_ms / 1000.0)));
        // Skew shortens the period but not the buffer: 480 frames at 48000 Hz with 100 ppm fall
        // due about every 9'999'000 ns instead of 10'000'000.
        d.period_ns = static_cast<double>(d.frames) * 1e9 / (rate * (1.0 + ppm * 1e-6));
    };
    Device mic, out, mon;
    setup(mic, o.mic_rate, o.mic_channels, 0.0);
    setup(out, o.out_rate, o.out_channels, o.skew_ppm);
    setup(mon, o.mon_rate, o.mon_channels, 0.0);

    const auto end_ns = static_cast<std::int64_t>(o.seconds * 1e9);
    const auto grace_ns = static_cast<std::int64_t>(o.grace * 1e9);
    // One buffer runs at a time, the earliest due first (the mic, output, monitoring order on a
    // tie), so that a run does the same in the same order every time.
    constexpr int kNobody = -1;
    std::mutex pace;
    std::condition_variable paced;
    int turn = kNobody;
    bool stop = false;
    report.output.reserve(static_cast<std::size_t>(o.seconds * o.out_rate * o.out_channels) + 1024);

    // Runs `body(virtual ns)` for each of the device's buffers when its turn comes.
    auto device_loop = [&](int me, Device& d, auto body) {
        for (;;) {
            std::int64_t due = 0;
            {
                std::unique_lock lock(pace);
                paced.wait(lock, [&] { return stop || turn == me; });
                if (stop) return;
                due = d.next_due;
            }
            // The callback runs without the lock. Holding the turn is enough to keep the other
            // devices and the scheduler waiting.
            body(due);
            ++d.calls;
            {
                std::lock_guard lock(pace);
                // Multiplying the call count by the exact period keeps rounding errors from adding
                // up over a long run, as they would if a rounded period were added each time.
                d.next_due = static_cast<std::int64_t>(std::llround(static_cast<double>(d.calls) * d.period_ns));
                turn = kNobody;
            }
            paced.notify_all();
        }
    };

    std::thread mic_thread([&] {
        std::vector<float> buffer(mic.frames * mic.channels);
        std::size_t at = 0;
        device_loop(0, mic, [&](std::int64_t t) {
            // The read position carries over from buffer to buffer, so the loop has no gap. An
            // empty recording gives silence and avoids a remainder by zero.
            for (float& x : buffer) {
                x = o.mic.empty() ? 0.0f : o.mic[at];
                at = o.mic.empty() ? 0 : (at + 1) % o.mic.size();
            }
            const auto buffer_ns = static_cast<std::int64_t>(mic.period_ns);
            (*capture)(buffer, {instant(t), instant(t - buffer_ns)});
        });
    });
    std::thread out_thread([&] {
        std::vector<float> buffer(out.frames * out.channels);
        bool fired = o.sound.empty();
        const auto fire_ns = static_cast<std::int64_t>(o.sound_at * 1e9);
        device_loop(1, out, [&](std::int64_t t) {
            // The sound starts with the first output buffer due at or after its time, and just
            // once. Its range is in frames, hence half the interleaved sample count.
            if (!fired && t >= fire_ns) {
                fired = true;
                dsp::PlayingSound sound;
                sound.id = "offline";
                sound.samples = std::make_shared<const std::vector<float>>(o.sound);
                sound.range = {0, o.sound.size() / 2, false, false};
                shared->sounds.add(std::move(sound));
            }
            (*output)(buffer, {instant(t), instant(t + static_cast<std::int64_t>(out.period_ns))});
            report.output.insert(report.output.end(), buffer.begin(), buffer.end());
        });
    });
    std::thread mon_thread([&] {
        std::vector<float> buffer(mon.frames * mon.channels);
        device_loop(2, mon, [&](std::int64_t t) {
            (*monitoring)(buffer, {instant(t), instant(t + static_cast<std::int64_t>(mon.period_ns))});
        });
    });

    constexpr std::int64_t kStep = 5'000'000;  // 5 ms
    for (std::int64_t t = 0; t < end_ns; t += kStep) {
        {
            std::unique_lock lock(pace);
            const Device* devices[] = {&mic, &out, &mon};
            // Serves buffers until none is due at or before t. At t = 0 all three are due and run
            // in index order. The wait releases the lock, which the chosen device needs to take
            // its turn; notify_all is used because all the threads share one condition variable.
            for (;;) {
                int next = kNobody;
                for (int i = 0; i < 3; ++i)
                    if (devices[i]->next_due <= t && (next == kNobody || devices[i]->next_due < devices[next]->next_due))
                        next = i;
                if (next == kNobody) break;
                turn = next;
                paced.notify_all();
                paced.wait(lock, [&] { return turn == kNobody; });
            }
        }
        const std::pair<ReaderReport*, dsp::ReaderSection*> readers[] = {
            {&report.output_reader, &shared->stats->output_reader},
            {&report.monitoring_reader, &shared->stats->monitoring_reader}};
        for (auto [r, section] : readers) {
            const std::int32_t ppm = section->correction_ppm.load();
            // Compared by size but stored with its sign, so -250 replaces 100.
            if (std::abs(ppm) > std::abs(r->strongest_correction_ppm)) r->strongest_correction_ppm = ppm;
            // True for a single step, the last one not past the grace time: with 6 s, that is t =
            // 6'000'000'000.
            if (t <= grace_ns && t + kStep > grace_ns) {
                r->underruns_at_grace = section->underruns.load();
                r->cut_at_grace = section->frames_cut.load();
            }
        }
    }
    {
        std::lock_guard lock(pace);
        // Set under the lock so that a thread about to wait cannot miss it.
        stop = true;
    }
    paced.notify_all();
    // The threads use this function's locals by reference, so they must end before it returns.
    mic_thread.join();
    out_thread.join();
    mon_thread.join();

    const auto snapshot = shared->stats->snapshot();
    report.output_reader.figures = snapshot.output_reader;
    report.monitoring_reader.figures = snapshot.monitoring_reader;
    report.mic_to_output = engine::mic_to_output_latency(snapshot);
    report.mic_to_monitoring = engine::mic_to_monitoring_latency(snapshot);
    return report;
}

}  // namespace tsn::offline
