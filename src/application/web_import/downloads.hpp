#pragma once
// Running web downloads by id, so that "web_download_cancel" can stop them; a cancel that comes
// while its id is not running is kept (at most 64, oldest dropped) and cancels the next start.

#include "application/web_import/cancel.hpp"
#include "records/codec.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tsn::web_import {

class DownloadRegistry;

// Holds an id in the registry; dropping it frees the id.
class DownloadRegistration {
public:
    DownloadRegistration(std::string id, std::shared_ptr<DownloadRegistry> registry, CancelToken token)
        : id_(std::move(id)), registry_(std::move(registry)), token_(std::move(token)) {}
    ~DownloadRegistration();
    DownloadRegistration(const DownloadRegistration&) = delete;
    DownloadRegistration& operator=(const DownloadRegistration&) = delete;
    const CancelToken& token() const { return token_; }

private:
    std::string id_;
    std::shared_ptr<DownloadRegistry> registry_;
    CancelToken token_;
};

class DownloadRegistry : public std::enable_shared_from_this<DownloadRegistry> {
public:
    static constexpr std::size_t kMaxEarlyCancels = 64;

    // "Invalid download id" or "Already downloading" on refusal.
    records::Result<std::shared_ptr<DownloadRegistration>> register_download(const std::string& id);
    std::optional<std::string> cancel(const std::string& id);  // the error, if any
    bool active(const std::string& id) const;

private:
    friend class DownloadRegistration;
    void remove(const std::string& id);

    mutable std::mutex mu_;
    std::map<std::string, CancelToken> active_;
    std::deque<std::string> early_cancels_;
};

}  // namespace tsn::web_import
