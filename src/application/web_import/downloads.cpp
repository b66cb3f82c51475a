/*
 * Keeps the ids of running downloads under one mutex, so that an id runs once at a time and can be
 * cancelled from another thread. Registering puts a token in the map and hands out a registration
 * whose destructor takes the id out again. A cancel for an id that is not running waits in a
 * bounded queue.
 */
#include "application/web_import/downloads.hpp"

#include "application/web_import/urls.hpp"

#include <algorithm>

namespace tsn::web_import {

DownloadRegistration::~DownloadRegistration() { registry_->remove(id_); }

records::Result<std::shared_ptr<DownloadRegistration>> DownloadRegistry::register_download(const std::string& id) {
    using R = records::Result<std::shared_ptr<DownloadRegistration>>;
    if (auto err = validate_download_id(id)) return R::failure(*err);
    CancelToken token;
    {
        std::lock_guard lock(mu_);
        if (active_.count(id)) return R::failure("Already downloading");
        // The waiting cancel is used up by this start, so a later download with the same id runs
        // normally.
        auto early = std::find(early_cancels_.begin(), early_cancels_.end(), id);
        if (early != early_cancels_.end()) {
            early_cancels_.erase(early);
            token.cancel();
        }
        active_.emplace(id, token);
    }
    return std::make_shared<DownloadRegistration>(id, shared_from_this(), token);
}

std::optional<std::string> DownloadRegistry::cancel(const std::string& id) {
    if (auto err = validate_download_id(id)) return err;
    std::lock_guard lock(mu_);
    if (auto it = active_.find(id); it != active_.end()) {
        it->second.cancel();
        return std::nullopt;
    }
    // A repeated cancel adds no second entry, which would otherwise hit the start after next.
    if (std::find(early_cancels_.begin(), early_cancels_.end(), id) != early_cancels_.end()) return std::nullopt;
    if (early_cancels_.size() >= kMaxEarlyCancels) early_cancels_.pop_front();
    early_cancels_.push_back(id);
    return std::nullopt;
}

bool DownloadRegistry::active(const std::string& id) const {
    std::lock_guard lock(mu_);
    return active_.count(id) > 0;
}

void DownloadRegistry::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    active_.erase(id);
}

}  // namespace tsn::web_import
