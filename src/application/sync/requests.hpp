#pragma once
// Requests for a sync cycle from anywhere in the back end. The sync runtime installs the
// receiver when it starts; until then, and when sync is not running, requests do nothing.

#include <functional>

namespace tsn::sync {

enum class SyncRequest { Now, Soon };

// Installed by the sync runtime; an empty function removes it.
void set_sync_request_receiver(std::function<void(SyncRequest)> receiver);

// A cycle 5 s after the last of a burst of local edits.
void request_sync_soon();
// A cycle at once.
void request_sync_now();

}  // namespace tsn::sync
