/*
 * Runs an HTTP cloud service inside the test process: handlers on pool threads work on in-memory
 * accounts, while the test thread steers them through setters and reads copies back. Both sides
 * share state guarded by mu_, and the private helpers that touch it expect their caller to hold
 * that lock. A file travels in steps: a blob request hands out a signed address, the storage PUT
 * brings the bytes, complete marks them stored, and then a sound record may name them. Another
 * client finds record and blob in the changes feed, asks for a download address and fetches from
 * storage.
 */
#include "cloud_service/service.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <random>

namespace cloud_service {

namespace {

// Gives 64 lower-case hex digits. Hashes are compared as plain text, so a client must send its
// sha256 in lower case too.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xaf becomes "a" then "f".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The generator is one per process, shared by several Service objects whose own mutexes do not
// protect it from each other, hence a lock of its own.
std::string random_text() {
    static std::mt19937_64 rng{std::random_device{}()};
    static std::mutex mu;
    std::lock_guard lock(mu);
    return std::to_string(rng());
}

void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Takes extra by value so that the code can be added to it: "account_erased" with an epoch of 2 is
// sent as {"code":"account_erased","epoch":2}.
void refuse(httplib::Response& res, int status, const std::string& code, Json extra = Json::object()) {
    extra["code"] = code;
    answer(res, status, extra);
}

// With exceptions switched off, a parse error comes back as a discarded value. Arrays and scalars
// are turned away as well, because callers look members up by name, which throws on anything but
// an object.
std::optional<Json> body_of(const httplib::Request& req) {
    auto v = Json::parse(req.body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

std::string now_text() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

}  // namespace

// Routes and thread pool must be in place before listening starts. Returning only once the server
// runs lets a test send requests at once.
Service::Service() {
    routes();
    // A held request blocks its worker inside hold(), so other requests need further threads to be
    // answered meanwhile. The server owns the pool it gets here.
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Binding happens before the thread starts, so port_ is set by the time a handler calls
    // base().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: a handler still waiting in hold() would keep its worker busy and join() would
// never return, so holds are released first. Joining before the members go keeps handlers from
// using destroyed state.
Service::~Service() {
    release_held();
    server_.stop();
    thread_.join();
}

// The user stays set for later sign-ins too, until the next call.
void Service::next_sign_in(std::int64_t user) {
    std::lock_guard lock(mu_);
    next_user_ = user;
}

// Applies to upload and download addresses alike; nullopt brings back this server's own.
void Service::hand_out_storage(std::optional<std::string> address_template) {
    std::lock_guard lock(mu_);
    storage_template_ = std::move(address_template);
}

// Counting starts afresh with this call. released_ has to be cleared, or hold() would pass
// straight through after an earlier release.
void Service::hold_write(int n) {
    std::lock_guard lock(mu_);
    write_hold_ = {n, 0};
    released_ = false;
}

void Service::hold_download(int n) {
    std::lock_guard lock(mu_);
    download_hold_ = {n, 0};
    released_ = false;
}

// Returns false on timeout. holding_ drops again once the held request wakes, so call this before
// release_held().
bool Service::wait_held(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return holding_; });
}

// Clearing both targets lets later requests pass unheld, and released_ stays true until the next
// hold_write or hold_download, so a waiting handler cannot miss it.
void Service::release_held() {
    std::lock_guard lock(mu_);
    released_ = true;
    write_hold_ = {};
    download_hold_ = {};
    cv_.notify_all();
}

// Returns true when the request was held and must be dropped. With at = 21, the first twenty calls
// raise seen to 20 and pass, the 21st waits, and later ones pass again; at = 0 means no hold. On
// false the lock was never let go, so references the caller took earlier are still good.
bool Service::hold(Held& held, std::unique_lock<std::mutex>& lock) {
    if (held.at == 0 || ++held.seen != held.at) return false;
    holding_ = true;
    cv_.notify_all();
    // Waiting gives up mu_, which lets other handlers and the test's own calls go on during the
    // hold.
    cv_.wait(lock, [&] { return released_; });
    holding_ = false;
    return true;
}

// Copies under the lock, so the test can inspect the result while handlers keep running. A deleted
// account is still returned, with its deleted flag set.
std::optional<Account> Service::account(std::int64_t user) const {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(user);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

// Deleted records stay in the map as tombstones and therefore have to be skipped here.
std::size_t Service::live_records(std::int64_t user, const std::string& kind) const {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(user);
    if (it == accounts_.end()) return 0;
    std::size_t n = 0;
    for (const auto& [rk, r] : it->second.records) n += r.kind == kind && !r.deleted;
    return n;
}

int Service::requests(const std::string& what) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
}

std::uint64_t Service::bytes_received() const {
    std::lock_guard lock(mu_);
    return bytes_received_;
}

// The caller holds mu_; locking again here would deadlock, since std::mutex is not recursive.
void Service::count(const std::string& what) { ++counts_[what]; }

// The caller holds mu_. On nullopt the 401 is already written and the handler just returns; on
// success the account is known to exist, so accounts_[*user] creates nothing.
std::optional<std::int64_t> Service::bearer(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.rfind(prefix, 0) == 0)
        if (auto it = tokens_.find(auth.substr(prefix.size())); it != tokens_.end())
            if (auto a = accounts_.find(it->second); a != accounts_.end() && !a->second.deleted) return it->second;
    refuse(res, 401, "not_authenticated");
    return std::nullopt;
}

// Sounds are counted by live records, images by stored blobs, and bytes over stored blobs of both
// kinds. One stored sound of 300 bytes and one image of 50 give bytes_used 350; pending blobs add
// nothing.
Json Service::usage(const Account& a) const {
    std::uint64_t sounds = 0, images = 0, bytes = 0;
    for (const auto& [rk, r] : a.records) sounds += r.kind == "sound" && !r.deleted;
    for (const auto& [id, b] : a.blobs)
        if (b.state == "stored") {
            bytes += b.size;
            images += b.kind == "image";
        }
    return Json{{"sounds_used", sounds},       {"sounds_limit", nullptr},         {"images_used", images},
                {"images_limit", nullptr},     {"bytes_used", bytes},             {"bytes_limit", nullptr},
                {"max_sound_bytes", max_sound_bytes}, {"max_image_bytes", max_image_bytes}};
}

// Leaves out the bytes and the signature; the latter reaches a client only within a storage
// address.
Json Service::blob_json(const Blob& b) const {
    return Json{{"id", b.id}, {"kind", b.kind}, {"sha256", b.sha256}, {"size", b.size}, {"state", b.state}};
}

Json Service::record_json(const Record& r) const {
    Json out{{"kind", r.kind}, {"key", r.key}, {"rev", r.rev}, {"deleted", r.deleted}, {"seq", r.seq},
             {"updated_at", r.updated_at}};
    // A tombstone has no data and sends an explicit null, so the member is present either way.
    out["data"] = r.data ? *r.data : Json();
    return out;
}

// Handlers that touch shared state lock mu_ for their whole run, so they act one at a time except
// while one waits in hold().
void Service::routes() {
    // ---- sign-in ----
    server_.Get(R"(/api/auth/([a-z]+)/url/)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        count("auth_url");
        const std::string redirect = req.get_param_value("redirect_uri");
        // The state goes out both inside the address and beside it, so a client can match the
        // redirect against it.
        const std::string state = random_text();
        answer(res, 200,
               Json{{"auth_url", redirect + "?code=user-" + std::to_string(next_user_) + "&state=" + state},
                    {"state", state}});
    });
    // Captured by copy in the handlers, because this local is gone once routes() returns. The
    // caller holds mu_.
    const auto issue = [this](std::int64_t user) {
        const std::string access = "acc-" + std::to_string(next_token_) + "-" + random_text();
        // The number advances only here, so a pair shares it: "acc-1-..." goes with "ref-1-...",
        // the next pair gets 2.
        const std::string refresh = "ref-" + std::to_string(next_token_++) + "-" + random_text();
        tokens_[access] = user;
        refresh_[refresh] = user;
        return std::pair{access, refresh};
    };
    server_.Post(R"(/api/auth/([a-z]+)/callback/)", [this, issue](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        count("auth_callback");
        auto body = body_of(req);
        // An unreadable body or an absent code ends up as text without the "user-" prefix and gets
        // the 400 below.
        const std::string code = body ? body->value("code", std::string()) : std::string();
        if (code.rfind("user-", 0) != 0) return refuse(res, 400, "invalid_code");
        // Skips the five characters of "user-": "user-7" signs in user 7, the number the auth
        // address carried.
        const std::int64_t user = std::stoll(code.substr(5));
        Account& a = accounts_[user];
        // The lookup above creates a missing account with id 0, which marks it as new; real user
        // ids must therefore not be 0. Signing in to a deleted account starts it over, empty and
        // at epoch 0.
        const bool created = a.id == 0 || a.deleted;
        if (created) a = Account{user};
        auto [access, refresh] = issue(user);
        answer(res, 200,
               Json{{"access", access},
                    {"refresh", refresh},
                    {"created", created},
                    {"user",
                     {{"id", user}, {"email", "user" + std::to_string(user) + "@example.org"}, {"first_name", "User"},
                      {"last_name", std::to_string(user)}, {"avatar_url", ""}}}});
    });
    server_.Post("/api/auth/refresh/", [this, issue](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto body = body_of(req);
        auto it = body ? refresh_.find(body->value("refresh", std::string())) : refresh_.end();
        if (it == refresh_.end()) return refuse(res, 401, "token_not_valid");
        // Copied out before the erase, which invalidates the iterator. A refresh token works once;
        // its replacement is in the answer.
        const std::int64_t user = it->second;
        refresh_.erase(it);
        auto [access, refresh] = issue(user);
        answer(res, 200, Json{{"access", access}, {"refresh", refresh}});
    });
    server_.Post("/api/auth/logout/", [](const httplib::Request&, httplib::Response& res) { res.status = 205; });
    server_.Delete("/api/auth/me", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto user = bearer(req, res);
        if (!user) return;
        // Only marks the account: bearer() refuses its tokens from now on, while the data stays
        // readable through account() until a new sign-in replaces it.
        accounts_[*user].deleted = true;
        res.status = 204;
    });

    // ---- the changes feed and records ----
    server_.Get("/api/sync/changes", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        count("changes");
        auto user = bearer(req, res);
        if (!user) return;
        const Account& a = accounts_[*user];
        std::int64_t since = 0;
        std::size_t limit = 500;
        // An absent or non-numeric parameter makes the conversion throw, so a request has to carry
        // both.
        try {
            since = std::stoll(req.get_param_value("since"));
            limit = std::stoul(req.get_param_value("limit"));
        } catch (...) {
            return refuse(res, 400, "invalid_query");
        }
        // The pointers lead into the account's map and hold because mu_ stays locked to the end of
        // the handler.
        std::vector<const Record*> changed;
        for (const auto& [rk, r] : a.records)
            if (r.seq > since) changed.push_back(&r);
        // The map is ordered by "kind/key", so sorting by seq must come before the cut. With seqs
        // 4, 7 and 9, since 3 and limit 2, the page holds 4 and 7 and next_since is 7; the next
        // page brings 9. Cutting first could skip a record for good.
        std::sort(changed.begin(), changed.end(), [](auto* x, auto* y) { return x->seq < y->seq; });
        const bool more = changed.size() > limit;
        if (more) changed.resize(limit);
        Json records = Json::array(), blobs = Json::array();
        // Hashes named by this page's records. Their stored blobs go along, since a client needs
        // the blob id to ask for a download.
        std::set<std::string> named;
        for (const Record* r : changed) {
            records.push_back(record_json(*r));
            if (r->data && r->data->is_object())
                for (const char* member : {"file_sha256", "image_sha256"})
                    if (auto it = r->data->find(member); it != r->data->end() && it->is_string())
                        named.insert(it->get<std::string>());
        }
        for (const auto& [id, b] : a.blobs)
            if (b.state == "stored" && named.count(b.sha256)) blobs.push_back(blob_json(b));
        // With nothing new the cursor never moves back: since 12 against an account seq of 9 stays
        // 12.
        const std::int64_t next = changed.empty() ? std::max(since, a.seq) : changed.back()->seq;
        answer(res, 200,
               Json{{"records", records}, {"blobs", blobs}, {"next_since", next}, {"has_more", more},
                    {"usage", usage(a)}, {"epoch", a.epoch}});
    });
    server_.Put(R"(/api/sync/records/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        // A unique_lock, because hold() waits on it. Every check comes before the first change to
        // a record, so a refused write leaves the records as they were.
        std::unique_lock lock(mu_);
        count("put");
        auto user = bearer(req, res);
        if (!user) return;
        auto body = body_of(req);
        // Indexing a missing member yields null, which fails the type test, so absent and mistyped
        // members both get the 400.
        if (!body || !(*body)["base_rev"].is_number_integer() || !(*body)["epoch"].is_number_unsigned())
            return refuse(res, 400, "invalid_record");
        Account& a = accounts_[*user];
        // Tested before the revision, so a client that missed an erase learns of it and cannot
        // push its old records back.
        if ((*body)["epoch"].get<std::uint64_t>() != a.epoch) return refuse(res, 409, "account_erased", {{"epoch", a.epoch}});
        const std::string kind = req.matches[1];
        const std::string key = req.matches[2];
        if (kind != "sound" && kind != "folder" && kind != "device_profile") return refuse(res, 400, "invalid_kind");
        const std::string rk = kind + "/" + key;
        auto existing = a.records.find(rk);
        // A record that does not exist counts as revision 0, so creating one takes base_rev 0. A
        // tombstone keeps its revision and has to be named by it.
        const std::int64_t current = existing == a.records.end() ? 0 : existing->second.rev;
        if ((*body)["base_rev"].get<std::int64_t>() != current)
            return refuse(res, 409, "rev_conflict", {{"current", existing == a.records.end() ? Json() : record_json(existing->second)}});
        const bool deleting = body->value("deleted", false);
        if (!deleting && !body->contains("data")) return refuse(res, 400, "invalid_record");
        if (!deleting && kind == "sound") {
            const Json& data = (*body)["data"];
            // A sound must name a stored sound file; the image is optional, but one that is named
            // must be stored too.
            for (const auto& [member, file_kind] : {std::pair{"file_sha256", "sound"}, std::pair{"image_sha256", "image"}}) {
                auto it = data.find(member);
                if (it == data.end() || it->is_null()) {
                    if (std::string(member) == "file_sha256") return refuse(res, 409, "blob_missing");
                    continue;
                }
                // The kind has to match as well: an image with the same hash does not serve as
                // file_sha256.
                bool stored = false;
                for (const auto& [id, b] : a.blobs)
                    stored = stored || (b.kind == file_kind && it->is_string() && b.sha256 == it->get<std::string>() &&
                                        b.state == "stored");
                if (!stored) return refuse(res, 409, "blob_missing");
            }
        }
        // Placed after the checks, so refused writes do not count towards the n of hold_write.
        if (hold(write_hold_, lock)) return;  // the client went away meanwhile
        Record& r = a.records[rk];
        r.kind = kind;
        r.key = key;
        // rev counts the writes of this record, seq those of the whole account: revision 2 in an
        // account at seq 9 becomes revision 3 with seq 10, which moves the record to the end of
        // the feed.
        r.rev = current + 1;
        r.seq = ++a.seq;
        r.deleted = deleting;
        r.data = deleting ? std::nullopt : std::optional<Json>((*body)["data"]);
        r.updated_at = now_text();
        // Refused and dropped writes never get here, so a count of 1 proves that a record was
        // written exactly once.
        ++a.writes[rk];
        answer(res, 200, record_json(r));
    });

    // ---- stored files ----
    server_.Post("/api/sync/blobs", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        count("blob_request");
        auto user = bearer(req, res);
        if (!user) return;
        auto body = body_of(req);
        if (!body || !(*body)["epoch"].is_number_unsigned() || !(*body)["size"].is_number_unsigned() ||
            !(*body)["kind"].is_string() || !(*body)["sha256"].is_string())
            return refuse(res, 400, "invalid_blob");
        Account& a = accounts_[*user];
        if ((*body)["epoch"].get<std::uint64_t>() != a.epoch) return refuse(res, 409, "account_erased", {{"epoch", a.epoch}});
        const std::string kind = (*body)["kind"];
        const std::string sha = (*body)["sha256"];
        const std::uint64_t size = (*body)["size"];
        if (kind != "sound" && kind != "image") return refuse(res, 400, "invalid_kind");
        const std::uint64_t limit = kind == "sound" ? max_sound_bytes : max_image_bytes;
        // A file exactly at the limit passes: with a limit of 312, 312 bytes are accepted and 313
        // refused.
        if (size > limit) return refuse(res, 413, "file_too_large", {{"limit", limit}, {"requested", size}});
        Blob* blob = nullptr;
        // Asking again for the same file finds its earlier blob, so a client that was interrupted
        // gets the same id and signature instead of a duplicate.
        for (auto& [id, b] : a.blobs)
            if (b.kind == kind && b.sha256 == sha && b.size == size) blob = &b;
        if (blob && blob->state == "stored") {
            answer(res, 200, Json{{"blob", blob_json(*blob)}, {"already_stored", true}, {"upload", nullptr}});
            return;
        }
        if (!blob) {
            // Ids run across accounts, because a storage address names no account. The pointer
            // taken next stays good, as map nodes do not move.
            const std::int64_t id = next_blob_++;
            blob = &a.blobs[id];
            *blob = Blob{id, kind, sha, size, "pending", {}, random_text()};
        }
        std::string url = base() + "/storage/" + std::to_string(blob->id) + "?sig=" + blob->signature;
        // A template replaces the whole address, signature included; the first "{id}" in it, four
        // characters long, gives way to the blob id.
        if (storage_template_) {
            url = *storage_template_;
            if (auto at = url.find("{id}"); at != std::string::npos) url.replace(at, 4, std::to_string(blob->id));
        }
        answer(res, 200,
               Json{{"blob", blob_json(*blob)},
                    {"already_stored", false},
                    {"upload",
                     {{"url", url},
                      {"method", "PUT"},
                      {"headers", {{"Content-Length", std::to_string(size)}, {"Content-Type", "application/octet-stream"}}},
                      {"expires_in", 900}}}});
    });
    server_.Post(R"(/api/sync/blobs/(\d+)/complete)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto user = bearer(req, res);
        if (!user) return;
        Account& a = accounts_[*user];
        auto it = a.blobs.find(std::stoll(req.matches[1]));
        if (it == a.blobs.end()) return refuse(res, 404, "not_found");
        // Before an upload has arrived the bytes are empty, so the size differs from a non-empty
        // file's and the client gets blob_missing.
        if (it->second.bytes.size() != it->second.size || sha256_hex(it->second.bytes) != it->second.sha256)
            return refuse(res, 409, "blob_missing");
        // The one place where a blob becomes stored; until then records cannot name it and it
        // cannot be downloaded.
        it->second.state = "stored";
        answer(res, 200, blob_json(it->second));
    });
    server_.Get(R"(/api/sync/blobs/(\d+)/download)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto user = bearer(req, res);
        if (!user) return;
        Account& a = accounts_[*user];
        auto it = a.blobs.find(std::stoll(req.matches[1]));
        // The search covers the caller's own blobs, so another account's id looks the same as an
        // unknown one.
        if (it == a.blobs.end() || it->second.state != "stored") return refuse(res, 404, "not_found");
        std::string url = base() + "/storage/" + std::to_string(it->second.id) + "?sig=" + it->second.signature;
        if (storage_template_) {
            url = *storage_template_;
            if (auto at = url.find("{id}"); at != std::string::npos) url.replace(at, 4, std::to_string(it->second.id));
        }
        answer(res, 200,
               Json{{"url", url}, {"expires_in", 900}, {"sha256", it->second.sha256}, {"size", it->second.size}});
    });
    server_.Delete("/api/sync/account-data", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto user = bearer(req, res);
        if (!user) return;
        Account& a = accounts_[*user];
        // Records vanish without tombstones, so the raised epoch is what tells other machines. seq
        // is kept, which puts records written afterwards above the cursors clients already have.
        a.records.clear();
        a.blobs.clear();
        a.writes.clear();
        ++a.epoch;
        answer(res, 200, Json{{"epoch", a.epoch}});
    });

    // ---- the storage: no bearer token, the signature of the address instead ----
    const auto find_signed = [this](const httplib::Request& req) -> Blob* {
        // Both id and signature must match. The pointer returned is good only while the caller
        // keeps mu_ locked.
        const std::int64_t id = std::stoll(req.matches[1]);
        for (auto& [user, a] : accounts_)
            if (auto it = a.blobs.find(id); it != a.blobs.end() && it->second.signature == req.get_param_value("sig"))
                return &it->second;
        return nullptr;
    };
    server_.Put(R"(/storage/(\d+))", [this, find_signed](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        count("upload");
        // Counted before the checks, so refused uploads show up in the totals too.
        bytes_received_ += req.body.size();
        Blob* blob = find_signed(req);
        // A client must not pass its bearer token on to storage: the header alone gets a 403, even
        // with a good signature.
        if (!blob || req.has_header("Authorization")) {
            res.status = 403;
            return;
        }
        if (req.body.size() != blob->size || sha256_hex(req.body) != blob->sha256) {
            res.status = 400;  // the bytes are not what the record of the file promised
            return;
        }
        // The blob stays pending here; the client still has to call complete.
        blob->bytes = req.body;
        res.status = 200;
    });
    server_.Get(R"(/storage/(\d+))", [this, find_signed](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mu_);
        count("download");
        Blob* blob = find_signed(req);
        if (!blob || blob->state != "stored" || req.has_header("Authorization")) {
            res.status = 403;
            return;
        }
        // The request was counted above, so a held download is part of the total: 40 files with
        // one cut short and fetched again make 41.
        if (hold(download_hold_, lock)) return;
        res.status = 200;
        res.set_content(blob->bytes, "application/octet-stream");
    });
}

}  // namespace cloud_service
