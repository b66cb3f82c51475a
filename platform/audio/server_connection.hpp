#pragma once
// What a sound-server backend implements under ServerBackend (server_backend.hpp), and the shared
// classes over it: the endpoints, their property stores and collections and the enumerator. Only
// the backends' own sources and server_backend.cpp include it.
//
// A backend writes a connection (its server's devices, and a stream port on one of them) and a
// port derived from ServerPort (the server's formats and its streams). Notifications are posted
// through the connection, which delivers them on its hub's thread.

#include "platform/audio/notification_hub.hpp"
#include "platform/audio/server_backend.hpp"
#include "platform/audio/stream_core.hpp"
#include "platform/audio/text.hpp"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tsn::platform::audio {

// A backend's connection to its server. `Dev` derives from ServerDevice.
template <class Dev>
class ServerConnection {
public:
    using Device = Dev;
    using Snapshot = DeviceSnapshot<Dev>;
    virtual ~ServerConnection() = default;

    // The server's current devices; false when it does not answer.
    virtual bool snapshot(Snapshot& out) = 0;
    // A stream port on the device `id` names (empty: the default of `flow`); `owner` is the
    // backend, which the port keeps alive.
    virtual std::unique_ptr<StreamPort> make_port(std::shared_ptr<Backend> owner, std::string id, DataFlow flow) = 0;

    // The device an id or the default names now.
    bool resolve(const std::string& id, DataFlow flow, Device& out) {
        Snapshot s;
        if (!snapshot(s)) return false;
        const Device* d = s.find(id, flow);
        if (d) out = *d;
        return d != nullptr;
    }

    void post_added(const std::string& id) {
        const std::u16string w = utf8_to_utf16(id);
        hub.post([w](NotificationClient& c) { c.on_device_added(w); });
    }
    void post_removed(const std::string& id) {
        const std::u16string w = utf8_to_utf16(id);
        hub.post([w](NotificationClient& c) { c.on_device_state_changed(w, device_state::kNotPresent); });
        hub.post([w](NotificationClient& c) { c.on_device_removed(w); });
    }
    // The default of `flow` is now the device `id` (empty: none), for every role.
    void post_default(DataFlow flow, const std::string& id) {
        const std::u16string w = id.empty() ? u"" : utf8_to_utf16(id);
        for (Role r : {Role::Console, Role::Multimedia, Role::Communications})
            hub.post([flow, r, w](NotificationClient& c) { c.on_default_device_changed(flow, r, w); });
    }

    std::atomic<bool> live{false};  // the server answers (kept by the backend)
    NotificationHub hub;
};

// A connection a stream port runs on: a backend's connection to its server, with lock() and
// unlock() of the server's loop.
template <class C>
concept LockableConnection = std::derived_from<C, ServerConnection<typename C::Device>> && requires(C& c) {
    c.lock();
    c.unlock();
};

// The shared part of a backend's stream port, on the device `id_` names (empty: the default).
template <LockableConnection Connection>
class ServerPort : public StreamPort {
public:
    using Device = typename Connection::Device;

    ServerPort(std::shared_ptr<Backend> owner, Connection* impl, std::string id, DataFlow flow)
        : owner_(std::move(owner)), impl_(impl), id_(std::move(id)), flow_(flow) {}

    DataFlow endpoint_flow() const override { return flow_; }

    Status mix_format(OwnedWaveFormat& out) override {
        Device d;
        if (!impl_->resolve(id_, flow_, d)) return code::kAudioDeviceInvalidated;
        out = make_wave_format(mix_of(d));
        return code::kOk;
    }

    Status accepts(const StreamFormat& f, bool capture) override {
        if (!carries(f)) return code::kFalse;
        Device d;
        if (!impl_->resolve(id_, flow_, d)) return code::kAudioDeviceInvalidated;
        if (capture) return code::kOk;  // the server converts what it records
        const StreamFormat mix = mix_of(d);
        return f.kind == mix.kind && f.rate == mix.rate && f.channels == mix.channels ? code::kOk : code::kFalse;
    }

    void close() override {
        impl_->lock();
        teardown_locked();
        impl_->unlock();
    }

    std::uint64_t now_100ns() override { return monotonic_100ns(); }
    bool drives_clients() const override { return true; }

protected:
    // Ends the server's stream, if any (with the connection's lock held).
    virtual void teardown_locked() = 0;
    // The device's shared-mode format.
    virtual StreamFormat mix_of(const Device& d) const = 0;
    // Whether the server takes streams in this format at all.
    virtual bool carries(const StreamFormat& f) const = 0;

    std::shared_ptr<Backend> owner_;
    Connection* impl_;
    std::string id_;
    DataFlow flow_;
};

// A server's code for a sample kind it carries.
template <class Code>
struct SampleCode {
    SampleKind kind;
    Code code;
};

// The code `table` gives `kind`; false for a kind the server does not carry.
template <class Code, std::size_t N>
bool server_code(const SampleCode<Code> (&table)[N], SampleKind kind, Code& out) {
    for (const SampleCode<Code>& e : table)
        if (e.kind == kind) {
            out = e.code;
            return true;
        }
    return false;
}

// A shared-mode format of `kind` samples.
inline StreamFormat shared_format(SampleKind kind, std::uint16_t channels, std::uint32_t rate) {
    StreamFormat f;
    f.kind = kind;
    f.channels = channels;
    f.rate = rate;
    f.sample_bytes = kind == SampleKind::U8 ? 1 : kind == SampleKind::S16 ? 2 : 4;
    f.block_align = static_cast<std::uint16_t>(f.sample_bytes * f.channels);
    return f;
}

namespace server_parts {

class NamePropertyStore final : public PropertyStore {
public:
    NamePropertyStore(std::string name, bool server_virtual) : name_(std::move(name)), virtual_(server_virtual) {}
    Status get_value(const PropertyKey& key, PropVariant& out) override {
        out = PropVariant{};
        if (key == property::kFriendlyName || key == property::kDeviceDesc) {
            std::u16string w = utf8_to_utf16(name_);
            out.type = VarType::WideText;
            out.wide.assign(w.begin(), w.end());
            out.wide.push_back(0);
        } else if (key == property::kServerVirtual) {
            out.type = VarType::UInt32;
            out.u32 = virtual_ ? 1 : 0;
        }
        return code::kOk;
    }

private:
    std::string name_;
    bool virtual_;
};

class EndpointList final : public EndpointCollection {
public:
    explicit EndpointList(std::vector<std::shared_ptr<Endpoint>> items) : items_(std::move(items)) {}
    Status get_count(std::uint32_t& out) override {
        out = static_cast<std::uint32_t>(items_.size());
        return code::kOk;
    }
    Status item(std::uint32_t index, std::shared_ptr<Endpoint>& out) override {
        if (index >= items_.size()) return code::kInvalidArg;
        out = items_[index];
        return code::kOk;
    }

private:
    std::vector<std::shared_ptr<Endpoint>> items_;
};

template <class Device>
class ServerEndpoint final : public Endpoint {
public:
    ServerEndpoint(std::shared_ptr<Backend> owner, ServerConnection<Device>* server, Device info)
        : owner_(std::move(owner)), server_(server), info_(std::move(info)) {}

    Status activate(const Guid& iid, std::shared_ptr<AudioClient>& out) override {
        if (!(iid == guid::kAudioClient)) return code::kNoInterface;
        Device now;
        if (!server_->resolve(info_.id, info_.flow, now)) return code::kAudioDeviceInvalidated;
        out = StreamCore::create(server_->make_port(owner_, info_.id, info_.flow), nullptr);
        return code::kOk;
    }
    Status open_property_store(StorageAccess, std::shared_ptr<PropertyStore>& out) override {
        out = std::make_shared<NamePropertyStore>(info_.description, info_.server_virtual);
        return code::kOk;
    }
    Status get_data_flow(DataFlow& out) override {
        out = info_.flow;
        return code::kOk;
    }
    Status get_id(std::u16string& out) override {
        out = utf8_to_utf16(info_.id);
        return code::kOk;
    }
    Status get_state(std::uint32_t& out) override {
        Device now;
        out = server_->resolve(info_.id, info_.flow, now) ? device_state::kActive : device_state::kNotPresent;
        return code::kOk;
    }

private:
    std::shared_ptr<Backend> owner_;
    ServerConnection<Device>* server_;
    Device info_;
};

template <class Device>
class ServerEnumerator final : public DeviceEnumerator {
public:
    ServerEnumerator(std::weak_ptr<Backend> owner, ServerConnection<Device>* server)
        : owner_(std::move(owner)), server_(server) {}

    Status enum_audio_endpoints(DataFlow flow, std::uint32_t mask, std::shared_ptr<EndpointCollection>& out) override {
        auto b = owner_.lock();
        DeviceSnapshot<Device> s;
        if (!b || !server_->snapshot(s)) return code::kAudioServiceNotRunning;
        std::vector<std::shared_ptr<Endpoint>> items;
        if (mask & device_state::kActive)
            for (auto& d : s.devices)
                if (flow == DataFlow::All || d.flow == flow)
                    items.push_back(std::make_shared<ServerEndpoint<Device>>(b, server_, d));
        out = std::make_shared<EndpointList>(std::move(items));
        return code::kOk;
    }

    Status get_default_audio_endpoint(DataFlow flow, Role, std::shared_ptr<Endpoint>& out) override {
        auto b = owner_.lock();
        if (flow == DataFlow::All) return code::kInvalidArg;
        if (!b || !server_->live.load()) return code::kAudioServiceNotRunning;
        Device d;
        if (!server_->resolve("", flow, d)) return code::kNotFound;
        out = std::make_shared<ServerEndpoint<Device>>(b, server_, d);
        return code::kOk;
    }

    Status register_endpoint_notification_callback(std::shared_ptr<NotificationClient> client) override {
        return server_->hub.add(std::move(client));
    }
    Status unregister_endpoint_notification_callback(const std::shared_ptr<NotificationClient>& client) override {
        return server_->hub.remove(client);
    }

private:
    std::weak_ptr<Backend> owner_;
    ServerConnection<Device>* server_;
};

}  // namespace server_parts

}  // namespace tsn::platform::audio
