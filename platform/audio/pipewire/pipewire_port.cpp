// The stream port of the PipeWire backend: what the stream core holds. It opens the stream on a
// lane of the mixing node where one fits, else as a plain stream, and hands the rest to that.

#include "platform/audio/pipewire/mix_lane.hpp"
#include "platform/audio/pipewire/plain_stream.hpp"

#include <memory>

namespace tsn::platform::audio::pipewire {
namespace {

class PipeWirePort final : public ServerPort<Impl> {
public:
    using ServerPort::ServerPort;
    ~PipeWirePort() override { close(); }

    // The graph's quantum while the mixing node follows it, else the one it asks for: the rings
    // keep their margins by it.
    Duration100ns device_period() override {
        return static_cast<Duration100ns>(std::uint64_t{cycle_frames()} * 10'000'000ull / kRate);
    }
    // Render: the cycle being taken and the next one; capture: room for bursts. Both as many
    // periods as that is of the quantum a frame mode asks for, which the graph may move to.
    std::uint32_t min_buffer_periods(bool capture) const override {
        const std::uint32_t cycle = cycle_frames();
        return ((capture ? 8 : 2) * impl_->period_frames.load() + cycle - 1) / cycle;
    }

    std::uint32_t cycle_frames() const {
        const std::uint32_t graph = impl_->mix.graph_quantum.load(std::memory_order_relaxed);
        if (processing_frames() == 0 && graph != 0 && graph <= impl_->period_frames.load()) return graph;
        return impl_->period_frames.load();
    }

    Status open(StreamCore& core, const OpenRequest& req) override {
        spa_audio_info_raw info{};
        if (!server_code(kSampleFormats, req.format.kind, info.format)) return code::kAudioUnsupportedFormat;
        if (req.format.channels == 0 || req.format.channels > SPA_AUDIO_MAX_CHANNELS) return code::kAudioUnsupportedFormat;
        info.rate = req.format.rate;
        info.channels = req.format.channels;
        if (info.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (info.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        NodeInfo n;
        if (!impl_->resolve(id_, flow_, n)) return code::kAudioDeviceInvalidated;
        {
            // A device that plays into what this process records, or the other way round: the
            // mixing node would wait on itself, and the graph would stall.
            std::lock_guard lock(impl_->mutex);
            for (const Carrier* p : impl_->ports)
                if (p->capture() != req.capture && (req.capture ? impl_->loops_back_locked(p->node_id(), n.node_id)
                                                                : impl_->loops_back_locked(n.node_id, p->node_id())))
                    return code::kAudioDeviceFeedsCapture;
        }
        // Capture hands the client whole periods: a frame waits at most one period for its
        // packet. Render latency is the graph's and comes with every cycle.
        latency_ = req.capture ? device_period() : 0;

        // Known to the backend from here on, for either way of carrying it; teardown forgets it.
        std::unique_ptr<MixLane> lane;
        if (req.format.kind == SampleKind::F32 && req.format.rate == impl_->mix.graph_rate.load()) {
            lane = std::make_unique<MixLane>(impl_, core, req, n.node_id);
            enlist(lane.get(), nullptr);
            impl_->lock();
            bool fitted = false;
            const Status result = lane->open_lane_locked(n, info, req.loopback, fitted);
            if (fitted) {
                carrier_ = std::move(lane);
                carrier_->set_opened(succeeded(result));
                if (failed(result)) carrier_->teardown_locked();
                impl_->unlock();
                return result;
            }
            impl_->unlock();
        }
        auto stream = std::make_unique<PlainStream>(impl_, core, req, n.node_id, !id_.empty());
        enlist(stream.get(), lane.get());
        PlainStream& plain = *stream;
        carrier_ = std::move(stream);
        return plain.open(req, n, info);
    }

    Duration100ns stream_latency() override { return latency_; }

    Status start() override { return carrier_ ? carrier_->start() : code::kAudioDeviceInvalidated; }
    Status stop() override { return carrier_ ? carrier_->stop() : code::kAudioDeviceInvalidated; }
    Status reset(StreamCore& core) override {
        if (carrier_) return carrier_->reset(core);
        core.server_clear();
        return code::kOk;
    }

private:
    // Float at the node's own rate and channel count; the stream converts what it records.
    StreamFormat mix_of(const NodeInfo& n) const override { return shared_format(SampleKind::F32, n.channels, n.rate); }
    bool carries(const StreamFormat& f) const override {
        spa_audio_format sf;
        return server_code(kSampleFormats, f.kind, sf) && f.channels <= SPA_AUDIO_MAX_CHANNELS && f.rate <= 384000;
    }

    // Puts `carrier` among the backend's ports, in the place of `was` if given.
    void enlist(Carrier* carrier, Carrier* was) {
        std::lock_guard lock(impl_->mutex);
        auto& ports = impl_->ports;
        auto at = std::find(ports.begin(), ports.end(), was);
        if (was && at != ports.end()) *at = carrier;
        else ports.push_back(carrier);
    }

    void teardown_locked() override {
        if (carrier_) carrier_->teardown_locked();
    }

    Duration100ns latency_ = 0;
    std::unique_ptr<Carrier> carrier_;
};

}  // namespace

std::unique_ptr<StreamPort> PipeWireBackend::Impl::make_port(std::shared_ptr<Backend> owner, std::string id, DataFlow flow) {
    return std::make_unique<PipeWirePort>(std::move(owner), this, std::move(id), flow);
}

}  // namespace tsn::platform::audio::pipewire
