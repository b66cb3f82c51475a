/*
 * Every write, seeded or sent, ends in write_locked, which gives the record the next sequence
 * number, and changes() pages through the records by that number. A file goes up in steps:
 * request_blob creates a pending entry and a URL holding its id, upload_file puts the bytes there,
 * and complete_blob turns it to "stored", after which put_record accepts a sound naming it.
 * blob_download and download_file are the way back. Methods that touch the maps take mu_ once, and
 * the helpers ending in _locked expect it to be held.
 */
#pragma once
// An in-memory cloud service behind the sync interface: records with revisions and a changes
// feed, stored files with their bytes, writes refused under another erase epoch, and switches for
// the failures a test needs. It keeps the service's rules on files: a stored file is what its
// SHA-256 and size say (an upload of other bytes is refused, and a file is stored only once
// they arrived), a sound record names stored files only, a file is fetched only once stored,
// and a page of the feed carries the stored files its records name. The service over HTTP is
// tests/cloud_service.

#include "application/cloud/client.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sync_test {

namespace cloud = tsn::cloud;
using tsn::json::Value;

class FakeCloud final : public cloud::SyncApi {
public:
    // Writes and file requests must name this number, or they are refused with the current one;
    // erase_account_data raises it.
    std::uint64_t epoch = 0;
    // Caps a page below the caller's limit, so a small value forces several pages out of few
    // records.
    std::uint32_t page_size = 500;
    bool stuck_feed = false;  // answers has_more without moving on
    bool corrupt_downloads = false;
    // The (since, limit) of each request, noted before any refusal, so refused requests are listed
    // too.
    std::vector<std::pair<std::int64_t, std::uint32_t>> change_requests;
    // Accepted writes only: a refused put and a seeded record leave nothing here.
    std::vector<std::string> puts;  // "kind/key"
    // Counts attempts, including uploads that are then refused.
    int uploads = 0;
    int blob_requests = 0;
    int downloads = 0;
    std::optional<cloud::ApiError> feed_refusal;            // answers every changes request
    std::function<void()> during_feed;                       // runs inside every changes request
    std::optional<cloud::ApiError> blob_refusal;            // answers every stored-file request
    std::map<std::string, cloud::ApiError> put_refusals;  // by "kind/key"

    // A record written by another machine.
    void seed(const std::string& kind, const std::string& key, std::optional<Value> data) {
        // Skips the epoch, revision and stored-file checks of put_record, so a test can place any
        // record. Absent data writes a deletion.
        std::lock_guard lock(mu_);
        write_locked(kind, key, std::move(data));
    }
    static std::string sha256_of(const std::string& bytes) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        // High half of the byte first, so 0xA3 becomes "a3" and 0x0F keeps its zero as "0f".
        for (unsigned int i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 0xF]};
        return out;
    }
    // A stored file with these bytes, put there by another machine; answers its digest.
    std::string store_file(const std::string& kind, const std::string& bytes) {
        std::lock_guard lock(mu_);
        // Born "stored", so none of the upload steps are needed. Storing the same bytes twice
        // gives two entries with different ids.
        tsn::records::SyncBlob blob{next_blob_++, kind, sha256_of(bytes), bytes.size(), "stored"};
        blobs_[blob.id] = {blob, bytes};
        return blob.sha256;
    }
    std::optional<tsn::records::SyncRecord> record(const std::string& kind, const std::string& key) {
        std::lock_guard lock(mu_);
        // A deleted record is still found, with its deleted flag set; only a key that has no
        // record gives nullopt.
        auto it = records_.find(kind + "/" + key);
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }
    std::string stored_bytes(const std::string& sha256) {
        std::lock_guard lock(mu_);
        // Looks at the digest alone, whatever the kind or state. An unknown digest and a file
        // whose bytes have not arrived both answer an empty string.
        for (auto& [id, b] : blobs_)
            if (b.first.sha256 == sha256) return b.second;
        return {};
    }

    cloud::ApiResult<tsn::records::ChangesPage> changes(std::int64_t since, std::uint32_t limit) override {
        std::lock_guard lock(mu_);
        change_requests.emplace_back(since, limit);
        // Runs with mu_ held, and std::mutex is not recursive, so the callback must not call a
        // locking method of this object such as seed(). What it sets in feed_refusal or epoch
        // already applies to this same answer.
        if (during_feed) during_feed();
        if (feed_refusal) return *feed_refusal;
        tsn::records::ChangesPage page;
        page.epoch = epoch;
        std::vector<tsn::records::SyncRecord> newer;
        for (const auto& [rk, r] : records_)
            if (r.seq > since) newer.push_back(r);
        // The map is ordered by "kind/key", but the cursor only works if records go out by rising
        // sequence number.
        std::sort(newer.begin(), newer.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
        for (const auto& r : newer) {
            // The test comes before the push, so has_more is set only if a record is left over.
            // With a page size of 2, three newer records give two and has_more, while exactly two
            // give has_more false.
            if (page.records.size() == std::min(limit, page_size)) {
                page.has_more = true;
                break;
            }
            page.records.push_back(r);
        }
        // Digests named by this page's records only. Deleted records carry no data and name none.
        std::set<std::string> named;
        for (const auto& r : page.records)
            if (r.data && r.data->is_object())
                for (const char* member : {"file_sha256", "image_sha256"})
                    if (auto it = r.data->find(member); it != r.data->end() && it->is_string()) named.insert(it->get<std::string>());
        for (const auto& [id, b] : blobs_)
            if (b.first.state == "stored" && named.count(b.first.sha256)) page.blobs.push_back(b.first);
        // An empty page hands the caller's cursor back: since 40 with nothing newer answers 40
        // again, not 0.
        page.next_since = page.records.empty() ? since : page.records.back().seq;
        // The page keeps its records but promises more from the same cursor, so a client that just
        // follows has_more would never finish.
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
        // The checks run in a fixed order: epoch, planned refusal, revision, named files. An
        // erased account is therefore reported before a revision mismatch.
        if (known_epoch != epoch) return cloud::ApiError::account_erased(epoch);
        if (auto refusal = put_refusals.find(kind + "/" + key); refusal != put_refusals.end()) return refusal->second;
        auto it = records_.find(kind + "/" + key);
        // Revision 0 means that there is no record, so a create sends base_rev 0. A deleted record
        // stays in the map with its revision, and writing it again needs that revision.
        const std::int64_t rev = it == records_.end() ? 0 : it->second.rev;
        if (rev != base_rev) {
            auto e = cloud::ApiError::make(cloud::ApiError::Kind::RecordChanged);
            // The error carries the current record, so the caller can compare without another
            // request.
            if (it != records_.end()) e.current = it->second;
            return e;
        }
        // A deletion names no files and skips this. The sound file is required, while the image
        // may be missing or null; data that is not an object already fails on "file_sha256", the
        // first pair.
        if (kind == "sound" && data) {
            for (const auto& [member, file_kind] : {std::pair{"file_sha256", "sound"}, std::pair{"image_sha256", "image"}}) {
                auto named = data->is_object() ? data->find(member) : data->end();
                if (!data->is_object() || named == data->end() || named->is_null()) {
                    if (std::string(member) == "file_sha256") return cloud::ApiError::file_not_stored();
                    continue;
                }
                // The kind counts as well: bytes stored as an image do not satisfy "file_sha256".
                if (!stored_locked(file_kind, *named)) return cloud::ApiError::file_not_stored();
            }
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
        // Starts without bytes. While it is "pending", put_record, the feed and blob_download all
        // treat the file as not there.
        tsn::records::SyncBlob blob{next_blob_++, kind, sha256, size, "pending"};
        blobs_[blob.id] = {blob, {}};
        return tsn::records::BlobRequest{blob, false,
                                         tsn::records::BlobUpload{"fake://" + std::to_string(blob.id), "PUT", {}, 60}};
    }
    cloud::ApiResult<tsn::records::SyncBlob> complete_blob(std::int64_t id) override {
        std::lock_guard lock(mu_);
        auto it = blobs_.find(id);
        if (it == blobs_.end()) return cloud::ApiError::api(404, "not_found");
        // A reference into the map, so the state set below stays with the entry.
        auto& [blob, bytes] = it->second;
        // Size and digest were only promised in request_blob; this is where the bytes held must
        // prove them. If no upload came, the entry has no bytes and is refused, unless it promised
        // size 0.
        if (bytes.size() != blob.size || sha256_of(bytes) != blob.sha256) return cloud::ApiError::file_not_stored();
        blob.state = "stored";
        return blob;
    }
    cloud::ApiResult<tsn::records::BlobDownload> blob_download(std::int64_t id) override {
        std::lock_guard lock(mu_);
        auto it = blobs_.find(id);
        // A pending file gets the same 404 as an unknown id.
        if (it == blobs_.end() || it->second.first.state != "stored") return cloud::ApiError::api(404, "not_found");
        const auto& b = it->second;
        return tsn::records::BlobDownload{"fake://" + std::to_string(id), 60, b.first.sha256, b.first.size};
    }
    cloud::ApiResult<tsn::records::Erased> erase_account_data() override {
        std::lock_guard lock(mu_);
        // Only the contents go. The sequence and id counters run on, so records written after the
        // erase still come after every cursor handed out before it.
        records_.clear();
        blobs_.clear();
        // Raised first, then returned: from epoch 0 the answer is 1, and a write that still names
        // 0 is refused.
        return tsn::records::Erased{++epoch};
    }
    cloud::ApiResult<void> delete_account() override { return {}; }
    cloud::ApiResult<void> upload_file(const tsn::records::BlobUpload& upload, const std::filesystem::path& path) override {
        // Read before the lock is taken. A path that cannot be opened reads as no bytes, which the
        // check below refuses unless the record promised size 0.
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::lock_guard lock(mu_);
        ++uploads;
        auto it = blobs_.find(std::stoll(upload.url.substr(7)));
        if (it == blobs_.end()) return cloud::ApiError::transfer_refused(403);
        // The bytes must be what the file's record promised.
        if (bytes.str().size() != it->second.first.size || sha256_of(bytes.str()) != it->second.first.sha256)
            return cloud::ApiError::transfer_refused(400);
        // The state stays "pending" until complete_blob.
        it->second.second = bytes.str();
        return {};
    }
    cloud::ApiResult<void> download_file(const std::string& url, const std::filesystem::path& path) override {
        std::string bytes;
        {
            std::lock_guard lock(mu_);
            ++downloads;
            // at() throws for an id that is not held, so the URL must come from a file that still
            // exists.
            bytes = blobs_.at(std::stoll(url.substr(7))).second;
        }
        // Flips one bit in the copy, so the size still matches and only a digest check notices;
        // the stored bytes stay intact.
        if (corrupt_downloads && !bytes.empty()) bytes[0] ^= 1;
        std::ofstream(path, std::ios::binary) << bytes;
        return {};
    }

private:
    // Needs mu_ held. A value that is not a string matches no file.
    bool stored_locked(const std::string& kind, const Value& sha256) const {
        for (const auto& [id, b] : blobs_)
            if (b.first.kind == kind && b.first.state == "stored" && sha256.is_string() && b.first.sha256 == sha256.get<std::string>()) return true;
        return false;
    }
    tsn::records::SyncRecord write_locked(const std::string& kind, const std::string& key, std::optional<Value> data) {
        // Finds or creates the entry, so a rewrite or a deletion replaces the old content and no
        // history is kept.
        auto& r = records_[kind + "/" + key];
        r.kind = kind;
        r.key = key;
        r.rev += 1;
        // One counter for all kinds. A rewritten record gets a new number and so moves to the end
        // of the feed, where clients that saw the old version meet it again.
        r.seq = ++seq_;
        r.deleted = !data;
        r.data = std::move(data);
        // The same time on each write, so order can only be read from seq.
        r.updated_at = "2026-12-15T00:00:00Z";
        return r;
    }

    std::mutex mu_;
    std::map<std::string, tsn::records::SyncRecord> records_;
    // By id, each with the bytes received so far.
    std::map<std::int64_t, std::pair<tsn::records::SyncBlob, std::string>> blobs_;
    // Raised before use, so the first record gets 1 and changes(0) returns everything.
    std::int64_t seq_ = 0;
    std::int64_t next_blob_ = 1;
};

}  // namespace sync_test
