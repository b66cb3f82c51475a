/*
 * Passes sync requests to one process-wide receiver and drops them when none is set.
 */
#include "application/sync/requests.hpp"

#include <mutex>

namespace tsn::sync {
namespace {

std::mutex g_mu;
std::function<void(SyncRequest)> g_receiver;

void send(SyncRequest r) {
    std::function<void(SyncRequest)> receiver;
    {
        std::lock_guard lock(g_mu);
        // Copied so that the receiver runs unlocked and may itself call set_sync_request_receiver
        // without deadlock.
        receiver = g_receiver;
    }
    if (receiver) receiver(r);
}

}  // namespace

void set_sync_request_receiver(std::function<void(SyncRequest)> receiver) {
    std::lock_guard lock(g_mu);
    g_receiver = std::move(receiver);
}

void request_sync_soon() { send(SyncRequest::Soon); }
void request_sync_now() { send(SyncRequest::Now); }

}  // namespace tsn::sync
