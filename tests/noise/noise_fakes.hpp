#pragma once
// Stand-ins for the neural models and runtimes, a log capture and a few waits shared by the
// noise tests.

#include "application/dsp/deep_filter.hpp"
#include "application/dsp/model_worker.hpp"
#include "application/dsp/noise_filter.hpp"
#include "infrastructure/log/logger.hpp"
#include "platform/audio/priority.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tsn::noise_test {

// A number of the calling thread, never given to another (thread ids are reused).
inline std::uint64_t thread_serial() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t mine = next.fetch_add(1);
    return mine;
}

// Records every log line of the process from the first call on, with the thread that logged it:
// a worker an earlier test let go may still log, so a test counts the lines of its own threads.
class Logs {
public:
    struct Line {
        log::Level level;
        std::string message;
        log::Fields fields;
        std::uint64_t thread;  // thread_serial()
        std::string field(const std::string& name) const {
            for (const auto& f : fields)
                if (f.name == name) return f.value.is_string() ? f.value.get<std::string>() : f.value.dump();
            return {};
        }
    };

    static Logs& get() {
        static Logs* logs = [] {
            auto* l = new Logs;
            std::vector<std::unique_ptr<log::Sink>> sinks;
            sinks.push_back(std::make_unique<Sink>(*l));
            log::install(std::make_unique<log::Logger>(log::Filter::defaults(), std::move(sinks)));
            return l;
        }();
        return *logs;
    }

    // The lines with `message`, of `thread` only when one is given.
    std::vector<Line> with_message(const std::string& message, std::optional<std::uint64_t> thread = std::nullopt) {
        std::lock_guard lock(mu_);
        std::vector<Line> out;
        for (const auto& l : lines_)
            if (l.message == message && (!thread || l.thread == *thread)) out.push_back(l);
        return out;
    }
    std::size_t count(const std::string& message, std::optional<std::uint64_t> thread = std::nullopt) {
        return with_message(message, thread).size();
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    struct Sink final : log::Sink {
        explicit Sink(Logs& l) : logs(l) {}
        void write(const log::Event& e) noexcept override {
            std::lock_guard lock(logs.mu_);
            logs.lines_.push_back({e.level, std::string(e.message), e.fields, thread_serial()});
        }
        Logs& logs;
    };
    std::mutex mu_;
    std::vector<Line> lines_;
};

// The models of a build without the DeepFilterNet3 weights: Advanced does not load.
inline dsp::ModelBuild without_deep_filter(records::NoiseSuppression mode, const dsp::ModelParameters& p) {
    if (mode == records::NoiseSuppression::Advanced) return dsp::ModelBuild::failure(dsp::kNoDeepFilterRuntime);
    return dsp::build_model_denoiser(mode, p);
}

// Waits up to `limit` for `done`; answers whether it came.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline std::string this_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// What a scripted model saw, shared with the test (the model itself may live on the worker).
struct ModelProbe {
    std::counting_semaphore<1 << 20> permits{0};  // gated models take one per frame
    std::atomic<int> entered{0};  // frames the model began
    std::atomic<int> frames{0};   // frames it finished
    std::atomic<bool> destroyed{false};
    std::mutex mu;
    std::vector<float> first_samples;  // input[0] of every frame, in order
    std::string thread_name;
    std::uint64_t thread = 0;          // thread_serial() of the thread that ran the last frame

    // Lets every gated frame through from now on (so a parked worker can always finish).
    void open() { permits.release(1 << 19); }
};

// A model whose output is `fn(input, output)`; with `gated` each frame waits for a permit.
class ScriptedModel final : public dsp::ModelDenoiser {
public:
    using Fn = std::function<void(std::span<const float, dsp::kModelFrameSize>, std::span<float, dsp::kModelFrameSize>)>;
    ScriptedModel(std::shared_ptr<ModelProbe> probe, Fn fn, bool gated = false)
        : probe_(std::move(probe)), fn_(std::move(fn)), gated_(gated) {}
    ~ScriptedModel() override { probe_->destroyed = true; }

    void process(std::span<const float, dsp::kModelFrameSize> in, std::span<float, dsp::kModelFrameSize> out) override {
        probe_->entered.fetch_add(1);
        if (gated_) probe_->permits.acquire();
        {
            std::lock_guard lock(probe_->mu);
            probe_->first_samples.push_back(in[0]);
            probe_->thread_name = this_thread_name();
            probe_->thread = thread_serial();
        }
        fn_(in, out);
        probe_->frames.fetch_add(1);
    }

private:
    std::shared_ptr<ModelProbe> probe_;
    Fn fn_;
    bool gated_;
};

inline ScriptedModel::Fn constant_output(float value) {
    return [value](auto, auto out) { std::fill(out.begin(), out.end(), value); };
}
inline ScriptedModel::Fn copy_input(float gain = 1.0f) {
    return [gain](auto in, auto out) {
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * gain;
    };
}

// A scheduler that grants what the test says, and remembers what each thread asked (a worker an
// earlier test let go may join or leave through it too).
class FakeScheduler final : public platform::audio::ThreadScheduler {
public:
    FakeScheduler(bool task, bool thread) : grant_task_(task), grant_thread_(thread) {}
    platform::audio::TaskHandle join_task(std::u16string_view task, std::uint32_t*) override {
        if (task == u"Pro Audio") {
            std::lock_guard lock(mu_);
            joined_.insert(thread_serial());
        }
        return grant_task_ ? reinterpret_cast<platform::audio::TaskHandle>(std::uintptr_t{1}) : nullptr;
    }
    bool set_task_priority(platform::audio::TaskHandle, platform::audio::TaskPriority) override { return true; }
    bool leave_task(platform::audio::TaskHandle) override {
        std::lock_guard lock(mu_);
        ++left_[thread_serial()];
        return true;
    }
    bool set_thread_priority(platform::audio::ThreadPriority) override { return grant_thread_; }

    // Whether the thread of that thread_serial() joined the "Pro Audio" task, and how often it left.
    bool joined(std::uint64_t thread) {
        std::lock_guard lock(mu_);
        return joined_.contains(thread);
    }
    int left(std::uint64_t thread) {
        std::lock_guard lock(mu_);
        return left_[thread];
    }

private:
    bool grant_task_, grant_thread_;
    std::mutex mu_;
    std::set<std::uint64_t> joined_;
    std::map<std::uint64_t, int> left_;
};

// Installs a scheduler for one test.
class SchedulerScope {
public:
    explicit SchedulerScope(platform::audio::ThreadScheduler* s) { platform::audio::set_thread_scheduler(s); }
    ~SchedulerScope() { platform::audio::set_thread_scheduler(nullptr); }
};

}  // namespace tsn::noise_test
