/*
 * Implements the backend base shared by the sound servers on top of a ServerConnection. Queries go
 * straight to the connection, while default activation runs on a detached thread and reports
 * through the handler.
 */
#include "platform/audio/server_backend.hpp"

#include "platform/audio/pipewire/pipewire_backend.hpp"
#include "platform/audio/pulse/pulse_backend.hpp"
#include "platform/audio/server_connection.hpp"

#include <thread>

namespace tsn::platform::audio {

template <class Device>
ServerBackend<Device>::ServerBackend(const char* name, std::unique_ptr<ServerConnection<Device>> server)
    : name_(name), server_(std::move(server)) {}

template <class Device>
ServerBackend<Device>::~ServerBackend() = default;

template <class Device>
void ServerBackend<Device>::serve() {
    // The backend owns the enumerator, so it passes itself weakly to avoid a reference cycle. It
    // must already be held by a shared_ptr, which rules out calling this from a constructor.
    enumerator_ = std::make_shared<server_parts::ServerEnumerator<Device>>(this->weak_from_this(), server_.get());
}

template <class Device>
Status ServerBackend<Device>::activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                                               std::shared_ptr<ActivateOperation>& operation) {
    if (!handler) return code::kPointer;
    if (flow == DataFlow::All) return code::kInvalidArg;
    operation = std::make_shared<CompletedActivation>();
    // Keeps the backend, and with it the connection, alive until the thread ends.
    auto self = this->shared_from_this();
    // Completes on a worker thread; every step below is bounded by the server's operation timeout.
    std::thread([self, flow, handler = std::move(handler)] {
        auto op = std::make_shared<CompletedActivation>();
        ServerConnection<Device>& server = *self->server_;
        Device d;
        if (!server.live.load()) {
            op->status_ = code::kAudioServiceNotRunning;
        } else if (!server.resolve("", flow, d)) {
            op->status_ = code::kAudioDeviceInvalidated;
        } else {
            op->status_ = code::kOk;
            // resolve only confirms that a default exists; the port gets the empty id, not the
            // device found.
            op->client_ = StreamCore::create(server.make_port(self, "", flow), nullptr);
        }
        // The thread drops its reference to `op` once this returns.
        handler->activate_completed(op.get());
    }).detach();
    return code::kOk;
}

template <class Device>
bool ServerBackend<Device>::connected() {
    return server_->live.load();
}

template <class Device>
bool ServerBackend<Device>::snapshot(Snapshot& out) {
    return server_->snapshot(out);
}

template <class Device>
std::thread::id ServerBackend<Device>::notification_thread_id() const {
    return server_->hub.thread_id();
}

// The member templates are defined only here, so each device record needs its instantiation in
// this place to link.
template class ServerBackend<pulse::DeviceInfo>;
template class ServerBackend<pipewire::NodeInfo>;

}  // namespace tsn::platform::audio
