/*
 * Pairs plain value structs with Record specializations whose tuples tie each key to the member it
 * fills. A member left out of its tuple still takes part in comparison but is neither read nor
 * written, so struct and tuple must change together. Small structs nest in larger ones:
 * ChangesPage holds SyncRecord, SyncBlob and SyncUsage values, and BlobRequest holds a SyncBlob
 * and perhaps a BlobUpload.
 */
#pragma once
// Answers of the cloud service's sync interface. SyncBlob and SyncUsage are also kept in the sync
// state file.

#include "records/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsn::records {

// One record of the synchronised library as the service holds it.
struct SyncRecord {
    std::string kind;  // "sound", "folder", "device_profile"
    std::string key;
    // Kept as an undecoded value, so its shape is not checked when the record is read; code that
    // uses it must first test that it is there.
    std::optional<json::Value> data;  // none for a deleted record
    std::int64_t rev = 0;
    bool deleted = false;
    std::int64_t seq = 0;
    std::string updated_at;

    // Compares every member, so two records with equal data but a different seq or updated_at are
    // unequal.
    bool operator==(const SyncRecord&) const = default;
};

template <>
struct Record<SyncRecord> {
    static constexpr std::string_view name = "SyncRecord";
    static auto fields() {
        using S = SyncRecord;
        return std::make_tuple(required("kind", &S::kind), required("key", &S::key), optional("data", &S::data),
                               required("rev", &S::rev), required("deleted", &S::deleted), required("seq", &S::seq),
                               required("updated_at", &S::updated_at));
    }
};

// One stored file of the account.
struct SyncBlob {
    std::int64_t id = 0;
    std::string kind;
    std::string sha256;
    std::uint64_t size = 0;
    // Plain text rather than an Enum, so a state word this program does not know still reads.
    std::string state;

    bool operator==(const SyncBlob&) const = default;
};

template <>
struct Record<SyncBlob> {
    static constexpr std::string_view name = "SyncBlob";
    static auto fields() {
        using S = SyncBlob;
        return std::make_tuple(required("id", &S::id), required("kind", &S::kind), required("sha256", &S::sha256),
                               required("size", &S::size), required("state", &S::state));
    }
};

// The account's storage usage; an absent limit means none.
struct SyncUsage {
    std::uint64_t sounds_used = 0;
    // Test for presence before comparing: value_or(0) would make an account without a limit look
    // full.
    std::optional<std::uint64_t> sounds_limit;
    std::uint64_t images_used = 0;
    std::optional<std::uint64_t> images_limit;
    std::uint64_t bytes_used = 0;
    std::optional<std::uint64_t> bytes_limit;
    // Optional, unlike bytes_used, so that no team figure stays distinct from a team that has used
    // 0 bytes.
    std::optional<std::uint64_t> team_bytes_used;
    std::optional<std::uint64_t> team_bytes_limit;
    std::uint64_t max_sound_bytes = 0;
    std::uint64_t max_image_bytes = 0;

    bool operator==(const SyncUsage&) const = default;
};

template <>
struct Record<SyncUsage> {
    static constexpr std::string_view name = "SyncUsage";
    static auto fields() {
        using S = SyncUsage;
        // Usage without an images_used key still reads, as 0 images, while a missing sounds_used
        // or bytes_used makes the read fail.
        return std::make_tuple(required("sounds_used", &S::sounds_used), optional("sounds_limit", &S::sounds_limit),
                               with_default("images_used", &S::images_used, std::uint64_t{0}),
                               optional("images_limit", &S::images_limit), required("bytes_used", &S::bytes_used),
                               optional("bytes_limit", &S::bytes_limit),
                               optional("team_bytes_used", &S::team_bytes_used),
                               optional("team_bytes_limit", &S::team_bytes_limit),
                               required("max_sound_bytes", &S::max_sound_bytes),
                               required("max_image_bytes", &S::max_image_bytes));
    }
};

// One page of the changes feed.
struct ChangesPage {
    std::vector<SyncRecord> records;
    std::vector<SyncBlob> blobs;
    std::int64_t next_since = 0;
    bool has_more = false;
    SyncUsage usage;
    std::uint64_t epoch = 0;  // the account's erase epoch

    bool operator==(const ChangesPage&) const = default;
};

template <>
struct Record<ChangesPage> {
    static constexpr std::string_view name = "ChangesPage";
    static auto fields() {
        using S = ChangesPage;
        // next_since and has_more are required because their member defaults, 0 and false, would
        // make an incomplete answer look like a last page. A missing epoch is accepted and cannot
        // be told from epoch 0.
        return std::make_tuple(required("records", &S::records), required("blobs", &S::blobs),
                               required("next_since", &S::next_since), required("has_more", &S::has_more),
                               required("usage", &S::usage), with_default("epoch", &S::epoch, std::uint64_t{0}));
    }
};

struct BlobUpload {
    std::string url;
    std::string method;
    // The map keeps names in ascending order and compares them by case, so two spellings of one
    // header would be two entries.
    std::map<std::string, std::string> headers;
    // Nothing here records when the answer arrived, so a holder that wants to judge expiry must
    // note that moment itself.
    std::uint64_t expires_in = 0;

    bool operator==(const BlobUpload&) const = default;
};

template <>
struct Record<BlobUpload> {
    static constexpr std::string_view name = "BlobUpload";
    static auto fields() {
        using S = BlobUpload;
        return std::make_tuple(required("url", &S::url), required("method", &S::method),
                               required("headers", &S::headers), required("expires_in", &S::expires_in));
    }
};

struct BlobRequest {
    SyncBlob blob;
    bool already_stored = false;
    // Read independently of already_stored, so test it before use even when already_stored is
    // false.
    std::optional<BlobUpload> upload;

    bool operator==(const BlobRequest&) const = default;
};

template <>
struct Record<BlobRequest> {
    static constexpr std::string_view name = "BlobRequest";
    static auto fields() {
        using S = BlobRequest;
        return std::make_tuple(required("blob", &S::blob), required("already_stored", &S::already_stored),
                               optional("upload", &S::upload));
    }
};

// Unlike BlobUpload it carries no method or headers. The sha256 and size give the receiver
// something to compare the fetched bytes with; no such check happens here.
struct BlobDownload {
    std::string url;
    std::uint64_t expires_in = 0;
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const BlobDownload&) const = default;
};

template <>
struct Record<BlobDownload> {
    static constexpr std::string_view name = "BlobDownload";
    static auto fields() {
        using S = BlobDownload;
        return std::make_tuple(required("url", &S::url), required("expires_in", &S::expires_in),
                               required("sha256", &S::sha256), required("size", &S::size));
    }
};

struct Erased {
    std::uint64_t epoch = 0;

    bool operator==(const Erased&) const = default;
};

template <>
struct Record<Erased> {
    static constexpr std::string_view name = "Erased";
    // Required, unlike the epoch of ChangesPage: an erase answer without it fails to read instead
    // of passing as epoch 0.
    static auto fields() { return std::make_tuple(required("epoch", &Erased::epoch)); }
};

}  // namespace tsn::records
