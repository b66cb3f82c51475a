#pragma once
// An in-memory cloud service behind the sync interface: records with revisions and a changes
// feed, stored files with their bytes, writes refused under another erase epoch, and switches for
// the failures a test needs. The service over HTTP with all its rules is tests/cloud_service.

#include "application/sync/client.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace sync_test {

namespace cloud = tsn::cloud;
using tsn::json::Value;

class FakeCloud final : public cloud::SyncApi {
public:
    std::uint64_t epoch = 0;
    std::uint32_t page_size = 500;
    bool stuck_feed = false;  // answers has_more without moving on
    bool corrupt_downloads = false;
    std::vector<std::pair<std::int64_t, std::uint32_t>> change_requests;
    std::vector<std::string> puts;  // "kind/key"
    int uploads = 0;
    int blob_requests = 0;
    std::optional<cloud::ApiError> feed_refusal;            // answers every changes request
    std::function<void()> during_feed;                       // runs inside every changes request
    std::optional<cloud::ApiError> blob_refusal;            // answers every stored-file request
    std::map<std::string, cloud::ApiError> put_refusals;  // by "kind/key"

    // A record written by another machine.
    void seed(const std::string& kind, const std::string& key, std::optional<Value> data) {
        std::lock_guard lock(mu_);
        write_locked(kind, key, std::move(data));
    }
    // A stored file with these bytes; answers its digest.
    std::string store_file(const std::string& kind, const std::string& bytes, const std::string& sha256) {
        std::lock_guard lock(mu_);
        tsn::records::SyncBlob blob{next_blob_++, kind, sha256, bytes.size(), "stored"};
        blobs_[blob.id] = {blob, bytes};
        return sha256;
    }
    std::optional<tsn::records::SyncRecord> record(const std::string& kind, const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = records_.find(kind + "/" + key);
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }
    std::string stored_bytes(const std::string& sha256) {
        std::lock_guard lock(mu_);
        for (auto& [id, b] : blobs_)
            if (b.first.sha256 == sha256) return b.second;
        return {};
    }

    cloud::ApiResult<tsn::records::ChangesPage> changes(std::int64_t since, std::uint32_t limit) override {
        std::lock_guard lock(mu_);
        change_requests.emplace_back(since, limit);
        if (during_feed) during_feed();
        if (feed_refusal) return *feed_refusal;
        tsn::records::ChangesPage page;
        page.epoch = epoch;
        std::vector<tsn::records::SyncRecord> newer;
        for (const auto& [rk, r] : records_)
            if (r.seq > since) newer.push_back(r);
        std::sort(newer.begin(), newer.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
        for (const auto& r : newer) {
            if (page.records.size() == std::min(limit, page_size)) {
                page.has_more = true;
                break;
            }
            page.records.push_back(r);
        }
        for (const auto& [id, b] : blobs_)
            if (b.first.state == "stored") page.blobs.push_back(b.first);
        page.next_since = page.records.empty() ? since : page.records.back().seq;
        if (stuck_feed) {
            page.has_more = true;
            page.next_since = since;
        }
        return page;
    }
    cloud::ApiResult<tsn::records::SyncRecord> put_record(const std::string& kind, const std::string& key,
                                                          std::int64_t base_rev, const std::optional<Value>& data,
                                                          std::uint64_t known_epoch) override {
        std::lock_guard lock(mu_);
        if (known_epoch != epoch) return cloud::ApiError::account_erased(epoch);
        if (auto refusal = put_refusals.find(kind + "/" + key); refusal != put_refusals.end()) return refusal->second;
        auto it = records_.find(kind + "/" + key);
        const std::int64_t rev = it == records_.end() ? 0 : it->second.rev;
        if (rev != base_rev) {
            auto e = cloud::ApiError::make(cloud::ApiError::Kind::RecordChanged);
            if (it != records_.end()) e.current = it->second;
            return e;
        }
        puts.push_back(kind + "/" + key);
        return write_locked(kind, key, data);
    }
    cloud::ApiResult<tsn::records::BlobRequest> request_blob(const std::string& kind, const std::string& sha256,
                                                             std::uint64_t size, std::uint64_t known_epoch) override {
        std::lock_guard lock(mu_);
        ++blob_requests;
        if (known_epoch != epoch) return cloud::ApiError::account_erased(epoch);
        if (blob_refusal) return *blob_refusal;
        for (auto& [id, b] : blobs_)
            if (b.first.sha256 == sha256 && b.first.kind == kind) return tsn::records::BlobRequest{b.first, true, {}};
        tsn::records::SyncBlob blob{next_blob_++, kind, sha256, size, "pending"};
        blobs_[blob.id] = {blob, {}};
        return tsn::records::BlobRequest{blob, false,
                                         tsn::records::BlobUpload{"fake://" + std::to_string(blob.id), "PUT", {}, 60}};
    }
    cloud::ApiResult<tsn::records::SyncBlob> complete_blob(std::int64_t id) override {
        std::lock_guard lock(mu_);
        blobs_[id].first.state = "stored";
        return blobs_[id].first;
    }
    cloud::ApiResult<tsn::records::BlobDownload> blob_download(std::int64_t id) override {
        std::lock_guard lock(mu_);
        const auto& b = blobs_.at(id);
        return tsn::records::BlobDownload{"fake://" + std::to_string(id), 60, b.first.sha256, b.first.size};
    }
    cloud::ApiResult<tsn::records::Erased> erase_account_data() override {
        std::lock_guard lock(mu_);
        records_.clear();
        blobs_.clear();
        return tsn::records::Erased{++epoch};
    }
    cloud::ApiResult<void> delete_account() override { return {}; }
    cloud::ApiResult<void> upload_file(const tsn::records::BlobUpload& upload, const std::filesystem::path& path) override {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::lock_guard lock(mu_);
        ++uploads;
        blobs_[std::stoll(upload.url.substr(7))].second = bytes.str();
        return {};
    }
    cloud::ApiResult<void> download_file(const std::string& url, const std::filesystem::path& path) override {
        std::string bytes;
        {
            std::lock_guard lock(mu_);
            bytes = blobs_.at(std::stoll(url.substr(7))).second;
        }
        if (corrupt_downloads && !bytes.empty()) bytes[0] ^= 1;
        std::ofstream(path, std::ios::binary) << bytes;
        return {};
    }

private:
    tsn::records::SyncRecord write_locked(const std::string& kind, const std::string& key, std::optional<Value> data) {
        auto& r = records_[kind + "/" + key];
        r.kind = kind;
        r.key = key;
        r.rev += 1;
        r.seq = ++seq_;
        r.deleted = !data;
        r.data = std::move(data);
        r.updated_at = "2026-12-15T00:00:00Z";
        return r;
    }

    std::mutex mu_;
    std::map<std::string, tsn::records::SyncRecord> records_;
    std::map<std::int64_t, std::pair<tsn::records::SyncBlob, std::string>> blobs_;
    std::int64_t seq_ = 0;
    std::int64_t next_blob_ = 1;
};

}  // namespace sync_test
