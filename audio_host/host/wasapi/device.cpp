/*
 * Provides device handles, answers questions about them and opens their audio clients. A handle is
 * either a concrete endpoint or stands for the default of one direction, in which case
 * resolve_endpoint asks for the current default at every call. These lookups share one
 * process-wide enumerator. ensure_audio_client opens a client on first need, directly for an
 * endpoint and through an asynchronous activation for a default, and keeps it in the device's slot
 * until take() removes it.
 */
#include "audio_host/host/wasapi/device.hpp"

#include "audio_host/fatal.hpp"
#include "audio_host/host/com.hpp"
#include "platform/audio/com.hpp"
#include "platform/audio/text.hpp"

#include <condition_variable>
#include <variant>

namespace tsn::audio_host {

// ---------- handles ----------

Device::Device(DeviceKind kind, std::shared_ptr<plat::Endpoint> endpoint)
    : kind_(kind), endpoint_(std::move(endpoint)), slot_(std::make_shared<AudioClientSlot>()) {}

// Default handles carry no endpoint, so code that needs one has to go through resolve_endpoint.
Device Device::make_default_output() { return Device(DeviceKind::DefaultOutput, nullptr); }
Device Device::make_default_input() { return Device(DeviceKind::DefaultInput, nullptr); }
Device Device::make_endpoint(std::shared_ptr<plat::Endpoint> endpoint) {
    return Device(DeviceKind::Endpoint, std::move(endpoint));
}

std::optional<Device> DeviceList::next() {
    while (index_ < count_) {
        std::shared_ptr<plat::Endpoint> item;
        // The index advances even when the item cannot be fetched. One bad entry is therefore
        // skipped, and an empty result means the end of the list.
        const Status s = collection_->item(index_++, item);
        if (plat::succeeded(s) && item) return Device::make_endpoint(std::move(item));
    }
    return std::nullopt;
}

// ---------- enumerator ----------

std::shared_ptr<plat::DeviceEnumerator> device_enumerator() {
    static std::mutex once;
    static std::shared_ptr<plat::DeviceEnumerator> instance;
    static std::atomic<plat::DeviceEnumerator*> ready{nullptr};
    // Fast path without the lock. `ready` is stored with release order after `instance` is set,
    // and `instance` does not change after that, so a non-null load makes reading it race-free.
    if (ready.load(std::memory_order_acquire)) return instance;
    std::lock_guard lock(once);
    // A failed creation leaves `instance` null, so the next call tries again.
    if (!instance) {
        // Covers only the thread that creates the enumerator. The fast path skips it, so other
        // threads must have called ensure_com themselves.
        ensure_com();
        std::shared_ptr<plat::DeviceEnumerator> e;
        if (plat::succeeded(plat::create_device_enumerator(e)) && e) {
            instance = std::move(e);
            ready.store(instance.get(), std::memory_order_release);
        }
    }
    return instance;
}

namespace {

std::optional<Device> default_device(plat::DataFlow flow, DeviceKind kind) {
    ensure_com();
    auto e = device_enumerator();
    if (!e) return std::nullopt;
    std::shared_ptr<plat::Endpoint> endpoint;
    if (plat::failed(e->get_default_audio_endpoint(flow, plat::Role::Console, endpoint))) return std::nullopt;
    // The endpoint was fetched only to learn that a default exists. The returned handle does not
    // pin it and so follows later changes of the default.
    endpoint.reset();
    return kind == DeviceKind::DefaultInput ? Device::make_default_input() : Device::make_default_output();
}

// A wide-text property as UTF-8: absent unless it is wide text with a zero within its first
// 32,768 units; unpaired surrogates become U+FFFD.
std::optional<std::string> read_name_property(plat::PropertyStore& store, const plat::PropertyKey& key) {
    plat::PropVariant v;
    const Status s = store.get_value(key, v);
    std::optional<std::string> out;
    if (plat::succeeded(s) && v.type == plat::VarType::WideText) {
        const std::size_t limit = std::min<std::size_t>(v.wide.size(), 32768);
        std::size_t len = 0;
        while (len < limit && v.wide[len] != 0) ++len;
        // The wide text M, i, c, 0 gives "Mic"; the same text without the zero runs to the limit
        // and gives nothing.
        if (len < limit) out = plat::utf16_to_utf8(std::u16string_view(v.wide.data(), len));
    }
    // Runs on success and failure alike, and only after the text has been converted into its own
    // string.
    plat::prop_variant_clear(v);
    return out;
}

}  // namespace

std::optional<Device> default_input_device() { return default_device(plat::DataFlow::Capture, DeviceKind::DefaultInput); }
std::optional<Device> default_output_device() { return default_device(plat::DataFlow::Render, DeviceKind::DefaultOutput); }

HostResult<DeviceList> enumerate_devices() {
    auto e = device_enumerator();
    // A missing enumerator leaves no status to pass on, so it is reported as the audio service not
    // running.
    if (!e) return with_context("Failed to enumerate audio endpoints", plat::code::kAudioServiceNotRunning);
    std::shared_ptr<plat::EndpointCollection> collection;
    if (Status s = e->enum_audio_endpoints(plat::DataFlow::All, plat::device_state::kActive, collection); plat::failed(s))
        return with_context("Failed to enumerate audio endpoints", s);
    std::uint32_t count = 0;
    if (Status s = collection->get_count(count); plat::failed(s)) return with_context("Failed to get device count", s);
    return DeviceList(std::move(collection), count);
}

HostResult<plat::DataFlow> data_flow(const Device& device) {
    switch (device.kind()) {
        case DeviceKind::DefaultOutput: return plat::DataFlow::Render;
        case DeviceKind::DefaultInput: return plat::DataFlow::Capture;
        case DeviceKind::Endpoint: break;
    }
    // Has no value until get_data_flow succeeds; both failure cases return before it is read.
    plat::DataFlow flow;
    if (!device.endpoint() || plat::failed(device.endpoint()->get_data_flow(flow)))
        return HostError(HostErrorKind::DeviceNotAvailable, "could not get endpoint data_flow");
    return flow;
}

bool supports_input(const Device& device) {
    auto f = data_flow(device);
    // A device whose direction cannot be read supports neither input nor output.
    return f.ok() && f.value() == plat::DataFlow::Capture;
}

bool supports_output(const Device& device) {
    auto f = data_flow(device);
    return f.ok() && f.value() == plat::DataFlow::Render;
}

std::shared_ptr<plat::Endpoint> resolve_endpoint(const Device& device) {
    if (device.kind() == DeviceKind::Endpoint) return device.endpoint();
    auto e = device_enumerator();
    if (!e) return nullptr;
    const auto flow = device.kind() == DeviceKind::DefaultInput ? plat::DataFlow::Capture : plat::DataFlow::Render;
    std::shared_ptr<plat::Endpoint> endpoint;
    // Asks for the same Console role as default_device, so the handle and its lookup mean the same
    // default.
    if (plat::failed(e->get_default_audio_endpoint(flow, plat::Role::Console, endpoint))) return nullptr;
    return endpoint;
}

HostResult<std::string> device_name(const Device& device) {
    auto endpoint = resolve_endpoint(device);
    if (!endpoint) return HostError(HostErrorKind::DeviceNotAvailable, "Default device not found");
    std::shared_ptr<plat::PropertyStore> store;
    if (plat::failed(endpoint->open_property_store(plat::StorageAccess::Read, store)) || !store)
        return HostError(HostErrorKind::DeviceNotAvailable, "could not open property store");
    // The friendly name is preferred; the device description is read only when that one is absent.
    if (auto name = read_name_property(*store, plat::property::kFriendlyName)) return std::move(*name);
    if (auto desc = read_name_property(*store, plat::property::kDeviceDesc)) return std::move(*desc);
    return HostError(HostErrorKind::DeviceNotAvailable, "Failed to retrieve device name");
}

HostResult<std::string> device_name_string(const Device& device) { return device_name(device); }

std::optional<std::string> try_device_name(Device device) {
    auto name = device_name(device);
    if (!name.ok()) return std::nullopt;
    return std::move(name).value();
}

// ---------- activation ----------

namespace {

// One message from the platform's completion callback to the waiting call.
struct ActivationChannel {
    // Guards the three fields below. The handler and the waiting call share ownership of the
    // channel, so it outlives whichever of them finishes first.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::variant<std::shared_ptr<plat::AudioClient>, Status>> message;
    bool closed = false;         // the sender is gone
    bool receiver_gone = false;  // the waiter timed out
};

class ActivationHandler final : public plat::ActivationHandler {
public:
    explicit ActivationHandler(std::shared_ptr<ActivationChannel> channel) : channel_(std::move(channel)) {}
    ~ActivationHandler() override {
        std::lock_guard lock(channel_->mutex);
        // Tells the waiter that no message can follow. Without it, a wait without a timeout would
        // hang if the platform let go of the handler without completing.
        channel_->closed = true;
        channel_->cv.notify_all();
    }

    Status activate_completed(plat::ActivateOperation* operation) override {
        // Starts as an error, so a completion without an operation still delivers a result.
        std::variant<std::shared_ptr<plat::AudioClient>, Status> result = plat::code::kPointer;
        if (operation) {
            Status activate_status = 0;
            std::shared_ptr<plat::AudioClient> client;
            // Two statuses come back: whether the result could be read, and whether the activation
            // itself worked. They are checked in that order, and the client is looked at only when
            // both succeeded.
            const Status s = operation->get_activate_result(activate_status, client);
            if (plat::failed(s)) {
                result = s;
            } else if (plat::failed(activate_status)) {
                result = activate_status;
            } else if (!client) {
                plat::originate_error(plat::code::kAudioDeviceInvalidated, u"audio interface not available after activation");
                result = plat::code::kAudioDeviceInvalidated;
            } else {
                result = std::move(client);
            }
        }
        std::lock_guard lock(channel_->mutex);
        // A waiter that timed out has gone: the result (and any client in it) is dropped.
        if (!channel_->receiver_gone) channel_->message = std::move(result);
        channel_->cv.notify_all();
        return plat::code::kOk;
    }

private:
    std::shared_ptr<ActivationChannel> channel_;
};

}  // namespace

ActivatedClient activate_audio_interface(std::u16string_view interface_path, ActivationTimeout timeout) {
    auto channel = std::make_shared<ActivationChannel>();
    std::shared_ptr<plat::ActivateOperation> operation;
    {
        // Lives in its own block so that this function's reference is gone before the wait.
        // Otherwise the handler's destructor could not run, and `closed` could not be set, while
        // the call is waiting.
        auto handler = std::make_shared<ActivationHandler>(channel);
        const Status s = plat::activate_audio_interface_async(interface_path, plat::guid::kAudioClient, handler, operation);
        if (plat::failed(s)) return {nullptr, PlatformError{s, {}}};
        if (!operation) return {nullptr, PlatformError{plat::code::kPointer, {}}};
        operation.reset();
    }
    std::unique_lock lock(channel->mutex);
    // Testing the state and not just the wake-up also covers a completion that ran before the wait
    // began.
    auto arrived = [&] { return channel->message.has_value() || channel->closed; };
    if (!timeout) {
        channel->cv.wait(lock, arrived);
        if (!channel->message) fatal("activation channel closed; this is a bug");
    } else {
        channel->cv.wait_for(lock, *timeout, arrived);
        if (!channel->message) {
            // Set while the mutex is held again after the wait. A completion has therefore either
            // delivered its message already or will see this flag and drop its client.
            channel->receiver_gone = true;
            constexpr std::u16string_view origin = u"timeout waiting for audio interface activation";
            plat::originate_error(plat::code::kTimeout, origin);
            return {nullptr, PlatformError{plat::code::kTimeout, std::u16string(origin)}};
        }
    }
    auto message = std::move(*channel->message);
    lock.unlock();
    if (auto* status = std::get_if<Status>(&message)) return {nullptr, PlatformError{*status, {}}};
    auto client = std::get<std::shared_ptr<plat::AudioClient>>(std::move(message));
    // Keeps the result unambiguous: a returned client is non-null, and every other outcome carries
    // an error.
    if (!client) return {nullptr, PlatformError{plat::code::kPointer, {}}};
    return {std::move(client), std::nullopt};
}

std::shared_ptr<plat::AudioClient> LockedSlot::take() {
    // Empties the slot while the lock is still held. The next ensure_audio_client call then opens
    // a new client, and this LockedSlot is spent.
    auto client = std::move(slot_->client);
    slot_->client.reset();
    lock_.unlock();
    return client;
}

HostResult<LockedSlot> ensure_audio_client(const Device& device, ActivationTimeout timeout) {
    const auto& slot = device.client_slot();
    // Held across the whole activation, so a second caller on the same slot waits and then finds
    // the finished client instead of opening another. On success the lock passes to the returned
    // LockedSlot.
    std::unique_lock lock(slot->mutex);
    // Tested before the cached client, so a poisoned slot refuses even when it still holds one.
    if (slot->poisoned) {
        lock.unlock();
        return HostError(HostErrorKind::StreamInvalidated, "Stream lock poisoned");
    }
    // With a client already in the slot, the timeout plays no part.
    if (slot->client) return LockedSlot(slot, std::move(lock));
    std::shared_ptr<plat::AudioClient> client;
    Status failure = 0;
    switch (device.kind()) {
        case DeviceKind::DefaultOutput:
        case DeviceKind::DefaultInput: {
            std::u16string path;
            const auto& iid = device.kind() == DeviceKind::DefaultOutput ? plat::guid::kDeviceInterfaceAudioRender
                                                                         : plat::guid::kDeviceInterfaceAudioCapture;
            if (Status s = plat::string_from_iid(iid, path); plat::failed(s)) {
                failure = s;
                break;
            }
            ActivatedClient a = activate_audio_interface(path, timeout);
            // Only the code is kept from a failed activation; the error text is built from it
            // again below.
            if (a.error) failure = a.error->code;
            else client = std::move(a.client);
            break;
        }
        case DeviceKind::Endpoint: {
            // An endpoint handle without an endpoint is treated like a null pointer.
            const Status s = device.endpoint()
                                 ? device.endpoint()->activate(plat::guid::kAudioClient, client)
                                 : plat::code::kPointer;
            // Success without a client counts as a failure too, so a null client is not stored as
            // if it were open.
            if (plat::failed(s)) failure = s;
            else if (!client) failure = plat::code::kPointer;
            break;
        }
    }
    // Returns before the slot is written, so it stays empty and a later call can try again.
    if (plat::failed(failure)) {
        lock.unlock();
        return host_error_from_hresult(failure);
    }
    slot->client = std::move(client);
    return LockedSlot(slot, std::move(lock));
}

HostResult<std::shared_ptr<plat::AudioClient>> take_audio_client(const Device& device, ActivationTimeout timeout) {
    auto locked = ensure_audio_client(device, timeout);
    if (!locked.ok()) return locked.take_error();
    // take() also releases the slot's lock, so the caller owns the client and holds nothing else.
    return locked.value().take();
}

}  // namespace tsn::audio_host
