#pragma once
// A cloud service on 127.0.0.1 that keeps the rules its clients rely on: accounts signed in
// through the browser flow with bearer tokens and refresh; per account a changes feed of records
// with revisions and sequence numbers, an erase epoch that every write and stored-file request
// must name, records refused while a file they name is not stored, stored files checked for size
// and SHA-256 at upload, 413 for files above the size limit, and storage addresses it hands out
// for the uploads and downloads.
//
//   cloud_service::Service service;                 // listens at once
//   service.next_sign_in(7);                        // the browser sign-in that comes next is user 7
//   ::setenv("TSN_CLOUD_API_BASE", service.api_base().c_str(), 1);

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace cloud_service {

using Json = nlohmann::json;

struct Record {
    std::string kind, key;
    std::optional<Json> data;
    std::int64_t rev = 0;
    bool deleted = false;
    std::int64_t seq = 0;
    std::string updated_at;
};

struct Blob {
    std::int64_t id = 0;
    std::string kind, sha256;
    std::uint64_t size = 0;
    std::string state;  // "pending" until its bytes arrived and checked, then "stored"
    std::string bytes;
    std::string signature;
};

struct Account {
    std::int64_t id = 0;
    std::uint64_t epoch = 0;
    std::int64_t seq = 0;
    std::map<std::string, Record> records{};  // by "kind/key"
    std::map<std::int64_t, Blob> blobs{};
    std::map<std::string, int> writes{};  // accepted writes by "kind/key"
    bool deleted = false;
};

class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string api_base() const { return base() + "/api"; }

    // The account the next browser sign-in ends in (created when new).
    void next_sign_in(std::int64_t user);

    // Limits of every account.
    std::uint64_t max_sound_bytes = 50u << 20;
    std::uint64_t max_image_bytes = 5u << 20;

    // Storage addresses: by default this server; a test may hand out others instead (a hostile
    // service), "{id}" standing for the file's id.
    void hand_out_storage(std::optional<std::string> address_template);

    // Holds the `n`-th accepted-to-be record write (counting from 1 across accounts) before it is
    // applied, until `release_writes`; the held write is then dropped, as if its client had gone.
    void hold_write(int n);
    // Holds the `n`-th storage download the same way.
    void hold_download(int n);
    // Waits until a write or download is held.
    bool wait_held(std::chrono::seconds timeout);
    void release_held();

    // Copies of an account's data, for assertions.
    std::optional<Account> account(std::int64_t user) const;
    std::size_t live_records(std::int64_t user, const std::string& kind) const;
    int requests(const std::string& what) const;  // "upload", "download", "put", "changes", ...
    std::uint64_t bytes_received() const;

private:
    struct Held {
        int at = 0;
        int seen = 0;
    };
    void routes();
    std::optional<std::int64_t> bearer(const httplib::Request& req, httplib::Response& res);
    bool hold(Held& held, std::unique_lock<std::mutex>& lock);
    Json usage(const Account& a) const;
    Json blob_json(const Blob& b) const;
    Json record_json(const Record& r) const;
    void count(const std::string& what);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::int64_t, Account> accounts_;
    std::map<std::string, std::int64_t> tokens_;    // access token to user
    std::map<std::string, std::int64_t> refresh_;   // refresh token to user
    std::int64_t next_user_ = 1;
    std::int64_t next_blob_ = 1;
    int next_token_ = 1;
    std::optional<std::string> storage_template_;
    Held write_hold_, download_hold_;
    bool holding_ = false;
    bool released_ = false;
    std::map<std::string, int> counts_;
    std::uint64_t bytes_received_ = 0;
};

}  // namespace cloud_service
