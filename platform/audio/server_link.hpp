#pragma once
// A backend that stays connected to the sound server.
//
// It tries the server at start and, while there is none or after it went away, again on a
// back-off (kServerRetryDelays, then every last delay), logging each loss, failed try and
// reconnection. While it is disconnected its enumerator lists no endpoints, has no defaults and
// activations fail with kAudioServiceNotRunning; `problem()` says why. Notification clients
// registered on it stay registered across connections: a loss reports every endpoint removed and
// the defaults gone, a reconnection reports the new endpoints added and the new defaults.
// Endpoints and streams taken from one connection keep it alive and fail on their own once it
// is gone; the engine opens new ones, which come from the next connection.

#include "platform/audio/backend.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tsn::platform::audio {

inline constexpr std::array<std::chrono::milliseconds, 5> kServerRetryDelays{
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};

class ServerLink final : public Backend, public std::enable_shared_from_this<ServerLink> {
public:
    // Answers a connected backend, or null with `error` set.
    using Connector = std::function<std::shared_ptr<Backend>(std::string& error)>;

    // Makes the first try before it returns; later tries run on a thread of its own.
    static std::shared_ptr<ServerLink> start(std::string name, Connector connect);
    ~ServerLink() override;

    const char* name() const override;
    std::shared_ptr<DeviceEnumerator> enumerator() override;
    Status activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                            std::shared_ptr<ActivateOperation>& operation) override;
    std::uint64_t now_100ns() override;
    bool connected() override;
    std::string problem() override;
    void processing_frames_changed() override;

    // The number of connections made so far.
    std::uint64_t connections() const;

    struct Impl;

private:
    ServerLink();
    std::shared_ptr<Impl> impl_;
};

}  // namespace tsn::platform::audio
