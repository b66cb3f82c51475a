/*
 * Brings one account's local stores and its cloud records together in a single cycle.
 * run_sync_cycle guards the cycle and reports its outcome; cycle_work pulls the changes feed, then
 * walks folders, other device profiles, sounds and this machine's profile. For a record,
 * Cycle::apply compares the last agreed version (base), the local content and the cloud's version
 * (server), then pushes, takes, or stores a conflict. Lasting state sits in UserSyncState behind
 * with_account, while CycleContext holds counters, change flags and the generations seen at the
 * start. A returned ApiError ends the cycle; an empty result means go on, even past a skipped
 * item.
 */
#include "application/sync/cycle.hpp"

#include "application/sync/profiles.hpp"
#include "application/images/picture_check.hpp"
#include "application/sound/sound_files.hpp"
#include "infrastructure/log/log.hpp"
#include "records/sounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

namespace tsn::sync {

namespace fs = std::filesystem;
using records::RecordState;
using records::SyncPhase;
using records::UserSyncState;
using Kind = ApiError::Kind;

namespace {

// The limit is for one page of the changes feed; cycle_work keeps asking while the page says there
// is more.
constexpr std::uint32_t kPageLimit = 500;
// Taking many small records in a row would otherwise send a data-changed event for each of them.
constexpr auto kNoticeEvery = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

// Absent value, non-object and missing key all read as nothing. A member that is JSON null comes
// back as a present value holding null, so callers still check the type.
std::optional<json::Value> member(const std::optional<json::Value>& v, const char* key) {
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find(key);
    if (it == v->end()) return std::nullopt;
    return *it;
}

// A member of another type reads as absent, so a number under a text key can't throw here.
std::optional<std::string> text_member(const std::optional<json::Value>& v, const char* key) {
    auto m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// The name is returned unchecked. Callers that build a path from it test is_valid_file_name first.
std::optional<std::string> image_name(const std::optional<json::Value>& v) {
    auto image = member(v, "image");
    if (!image || !image->is_object()) return std::nullopt;
    auto path = image->find("localPath");
    if (path == image->end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

// An absent version gets the largest key, so it counts as the newest and can't win where the
// earlier date is kept.
std::int64_t added_at_of(const std::optional<json::Value>& v) {
    return v ? records::added_at_key(*v) : std::numeric_limits<std::int64_t>::max();
}

// Clearing the flags makes each batch of changes reported once. The time is renewed even when
// there was nothing to report, so finish_taken counts its pause from the last call, not from the
// last event.
void notify_data_changed(SyncRuntime& rt, CycleContext& ctx) {
    if (ctx.sounds_changed || ctx.folders_changed || ctx.settings_changed) {
        rt.events().data_changed(ctx.sounds_changed, ctx.folders_changed, ctx.settings_changed);
        ctx.sounds_changed = ctx.folders_changed = ctx.settings_changed = false;
    }
    ctx.last_notice = Clock::now();
}

// Returns a copy, which stays as it was while later steps change the account. A record not seen
// yet gives a default state instead of creating an entry.
RecordState record_state_of(SyncRuntime& rt, UserId user, const std::string& rk) {
    return rt.with_account(user, [&](UserSyncState& a) {
        auto it = a.records.find(rk);
        return it == a.records.end() ? RecordState{} : it->second;
    });
}

// No stored epoch is sent as 0, the same reading that cycle_work applies to an account pulled
// before without one.
std::uint64_t current_epoch(SyncRuntime& rt, UserId user) {
    return rt.with_account(user, [](UserSyncState& a) { return a.epoch.value_or(0); });
}

// The overload with an error code doesn't throw; a path that can't be examined counts as missing.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The key goes into the path as it is, so a key from the cloud must pass is_valid_file_name first,
// as take_sound and repair make sure.
fs::path sound_wav_path(const SyncRuntime& rt, const std::string& key) { return rt.files().sounds / (key + ".wav"); }

// ---- the apply step and its pieces ----

class Cycle {
public:
    // Holds references, so all four must outlive the object; cycle_work makes one on its stack for
    // the length of a cycle.
    Cycle(SyncRuntime& rt, SyncApi& api, CycleContext& ctx, FileHashCache& hashes)
        : rt_(rt), api_(api), ctx_(ctx), hashes_(hashes) {}

    // `local` is the content the caller read earlier, empty when there is none here. `retry`
    // permits one further round after the service answers that the record has changed.
    ApiStop apply(const std::string& kind, const std::string& key, const std::optional<json::Value>& local,
                  bool retry);
    void hold_mass_deletions(const std::string& kind, const std::vector<std::string>& ids, const EntryMap& local,
                             const std::optional<std::string>& except);
    ApiStop repair(const std::string& key, const json::Value& cloud, const std::optional<json::Value>& local);

private:
    ApiStop push(const std::string& kind, const std::string& key, const std::optional<json::Value>& local,
                 const RecordState& st, bool retry);
    // Three endings: `error` set means the cycle must stop, `refused` means the file is too large
    // for the service, and neither with `uploaded` false means it failed for now and was already
    // counted.
    struct Upload {
        ApiStop error;
        bool uploaded = false;
        std::optional<std::string> refused;  // the service's code when it refused the file as too large
    };
    // Asks for a place by hash and size, sends the bytes if the service wants them, then completes
    // the blob. The caller may name the hash in a record when `uploaded` is true.
    Upload upload_blob(const std::string& kind, const std::string& sha256, const fs::path& path, std::uint64_t size);
    ApiStop take_sound(const std::string& key, const std::optional<json::Value>& local, const RecordState& st);
    ApiStop take_folder(const std::string& key, const std::optional<json::Value>& local, const RecordState& st);
    ApiStop take_profile(const std::string& key, const RecordState& st);
    ApiStop reconcile_added_at(const std::string& kind, const std::string& key, const std::optional<json::Value>& local,
                               const RecordState& st);
    // `sound` carries the pad's entry before and after for the journal; `profile_fields` is set
    // when waiting shortcuts were used up along with the sound.
    void finish_taken(const std::string& kind, const std::string& key,
                      const std::optional<SyncRuntime::StagedSound>& sound = std::nullopt, bool profile_fields = false);
    // Ok(true): the file is in place; Ok(false): skipped for this cycle.
    ApiStop fetch(const std::string& kind, const std::string& sha256, const fs::path& path, bool& in_place,
                  const std::optional<std::uint64_t>& known_size);
    // `ok` tells whether the file is in place; a false with no error means this sound is skipped
    // and already counted as failed.
    ApiStop repair_sound_file(const std::string& key, const json::Value& data, bool& ok);
    ApiStop repair_image_file(const std::string& key, const json::Value& data, bool& ok);
    ApiStop refuse_picture(const std::string& sha256, const std::string& fault);

    SyncRuntime& rt_;
    SyncApi& api_;
    CycleContext& ctx_;
    FileHashCache& hashes_;
};

// Reads the record's state once and hands that copy down, so the classification and the step that
// follows work from the same base and server versions.
ApiStop Cycle::apply(const std::string& kind, const std::string& key, const std::optional<json::Value>& local,
                     bool retry) {
    // Asked before each record, so a sign-out or a sync switched off midway ends the cycle before
    // this account's state is touched again.
    if (auto e = check_current(rt_, ctx_)) return e;
    const std::string rk = records::record_key(kind, key);
    const RecordState st = record_state_of(rt_, ctx_.user, rk);
    switch (classify_change(kind, st.base, local, st.server)) {
        // A conflict stored by an earlier cycle may have dissolved since, for instance when the
        // user restored the old content, so it is erased here.
        case ChangeClass::Unchanged:
            rt_.with_account(ctx_.user, [&](UserSyncState& a) {
                a.conflicts.erase(rk);
                // Without an agreed version the sound has not reached the cloud in that form, so
                // its reason for not syncing stays.
                if (kind == "sound" && st.base) a.not_synced.erase(key);
            });
            return reconcile_added_at(kind, key, local, st);
        // Both sides hold the same content without having agreed on it, as when the same edit was
        // made on two machines. Nothing is transferred; the cloud's version just becomes the base.
        case ChangeClass::BothSame:
            rt_.with_account(ctx_.user, [&](UserSyncState& a) {
                a.conflicts.erase(rk);
                if (kind == "sound") {
                    a.not_synced.erase(key);
                    a.reupload_files.erase(key);
                }
                if (kind == "device_profile" && a.unvalidated_profile == key) a.unvalidated_profile.reset();
                a.records[rk].base = st.server;
            });
            return reconcile_added_at(kind, key, local, st);
        case ChangeClass::LocalChanged: {
            // A deletion waiting for the user's confirmation must not reach the cloud.
            // hold_mass_deletions fills this set before the loop over the kind starts, so that
            // order matters.
            const bool held = !local && rt_.with_account(ctx_.user, [&](UserSyncState& a) {
                return a.held_deletions.count(rk) > 0;
            });
            if (held) return std::nullopt;
            return push(kind, key, local, st, retry);
        }
        // Neither side is written. Both versions are stored for the user to choose from, and the
        // base stays, so the record is classified again in the next cycle.
        case ChangeClass::Conflict: {
            std::vector<const json::Value*> versions;
            // The display name is looked up over the local, the cloud's and the agreed version in
            // this order, so a record deleted on one side still has a name. The key stands in if
            // none gives one.
            for (const auto* v : {&local, &st.server, &st.base})
                if (*v) versions.push_back(&**v);
            const std::string name = records::conflict_display_name(versions).value_or(key);
            rt_.with_account(ctx_.user, [&](UserSyncState& a) {
                a.conflicts[rk] = records::SyncConflict{kind, key, name, local, st.server};
            });
            return std::nullopt;
        }
        // Folders and sounds have their own steps; the remaining kind that cycle_work passes is
        // device_profile.
        case ChangeClass::CloudChanged:
            if (kind == "sound") return take_sound(key, local, st);
            if (kind == "folder") return take_folder(key, local, st);
            return take_profile(key, st);
    }
    return std::nullopt;
}

// Marks a cloud version as agreed once it is in the local store. Moving the base before the local
// write would be wrong: if that write failed, the old local content would look like a fresh edit
// and be pushed over the cloud's.
void Cycle::finish_taken(const std::string& kind, const std::string& key,
                         const std::optional<SyncRuntime::StagedSound>& sound, bool profile_fields) {
    const std::string rk = records::record_key(kind, key);
    rt_.with_account(ctx_.user, [&](UserSyncState& a) {
        a.conflicts.erase(rk);
        if (kind == "sound") {
            a.not_synced.erase(key);
            a.reupload_files.erase(key);
        }
        auto& record = a.records[rk];
        // Copies the server version from the live record, not from the copy apply took.
        record.base = record.server;
    });
    ++ctx_.applied;
    rt_.journal_item(ctx_.user, kind, key, sound, profile_fields);
    if (Clock::now() - ctx_.last_notice >= kNoticeEvery) notify_data_changed(rt_, ctx_);
}

// Writes the cloud's folder into the local store, or removes it when the cloud has deleted it, and
// goes ahead only if the folder is still what the cycle read at its start.
ApiStop Cycle::take_folder(const std::string& key, const std::optional<json::Value>& local, const RecordState& st) {
    auto folders = rt_.library().read_folders();
    if (!folders) return ApiError::local_file(folders.error());
    std::optional<json::Value> current;
    if (*folders)
        if (auto it = (*folders)->find(key); it != (*folders)->end()) current = records::local_folder_content(it->second);
    // The folder was edited since the cycle read it. Leaving without moving the base lets the next
    // cycle classify the new content instead of overwriting it.
    if (current != local) return std::nullopt;
    std::optional<json::Value> entry;
    // With no server version the entry stays empty, which is how write_folders is told of a
    // deletion.
    if (st.server) entry = records::local_folder_fields(key, *st.server);
    if (auto err = rt_.library().write_folders(key, entry)) return ApiError::local_file(*err);
    ctx_.folders_changed = true;
    finish_taken("folder", key);
    return std::nullopt;
}

// Stores the cloud's version of a profile. Only when it is the current one and names this
// installation are its hotkeys, settings and devices also applied to this machine.
ApiStop Cycle::take_profile(const std::string& key, const RecordState& st) {
    const bool is_current = rt_.with_account(ctx_.user, [&](UserSyncState& a) { return a.current_profile_id == key; });
    auto install = rt_.library().install_id();
    if (!install) return ApiError::local_file(install.error());
    // A deleted profile has no install id and so can't match, which is why the server version may
    // be dereferenced in the branch below.
    const bool this_machine = text_member(st.server, "install_id") == *install;
    if (this_machine && is_current) {
        ShortcutMap shortcuts = profile_shortcuts(*st.server);
        const bool unvalidated =
            rt_.with_account(ctx_.user, [&](UserSyncState& a) { return a.unvalidated_profile == key; });
        // A profile adopted by its install id brings shortcuts this machine has not checked yet.
        // Accepted ones go on; rejected ones are stored for the user and announced, and clearing
        // the mark keeps the check from running twice.
        if (unvalidated) {
            auto admission = admit_shortcuts(rt_.library(), key,
                                             ShortcutList(shortcuts.begin(), shortcuts.end()));
            shortcuts = admission.accepted;
            rt_.with_account(ctx_.user, [&](UserSyncState& a) {
                a.removed_shortcuts.insert(a.removed_shortcuts.end(), admission.rejected.begin(),
                                           admission.rejected.end());
                a.unvalidated_profile.reset();
            });
            if (!admission.rejected.empty()) rt_.events().shortcuts_removed(admission.rejected);
        }
        // A failure here or in the settings below returns before finish_taken, so a half-applied
        // profile isn't recorded as agreed.
        if (auto err = apply_sound_hotkeys(rt_.library(), shortcuts)) return ApiError::local_file(*err);
        // A record without settings or devices gives an empty object, so apply_settings gets an
        // object in place of a missing member.
        const auto field = [&](const char* name) { return member(st.server, name).value_or(json::Value::object()); };
        if (auto err = rt_.library().apply_settings(field("settings"), field("devices")))
            return ApiError::local_file(*err);
        ctx_.sounds_changed = ctx_.settings_changed = true;
    }
    rt_.with_account(ctx_.user, [&](UserSyncState& a) {
        if (st.server) a.profiles[key] = *st.server;
        else a.profiles.erase(key);
        // The current profile was deleted in the cloud or now names another installation. This
        // machine lets go of it, and the shortcuts waiting for it go too.
        if (is_current && !this_machine) {
            a.current_profile_id.reset();
            a.pending_shortcuts.reset();
        }
    });
    finish_taken("device_profile", key);
    return std::nullopt;
}

// Settles the addition date of a sound whose content apply found to be in agreement; the earlier
// date wins. With local 100 and cloud 200 the local one is pushed; with local 200 and cloud 100
// the cloud's is written into the pad.
ApiStop Cycle::reconcile_added_at(const std::string& kind, const std::string& key,
                                  const std::optional<json::Value>& local, const RecordState& st) {
    if (kind != "sound" || !local || !st.server) return std::nullopt;
    const auto l = added_at_of(local), c = added_at_of(st.server);
    if (l == c) return std::nullopt;
    // Pushed without a retry: if the record changed in the cloud meanwhile, the date waits for the
    // next cycle.
    if (l < c) return push(kind, key, local, st, false);
    auto found = rt_.library().read_sound(key);
    if (!found) return ApiError::local_file(found.error());
    auto cloud_added = member(st.server, "addedAt");
    if (!*found || !cloud_added || !(*found)->is_object()) return std::nullopt;
    // Starts from the pad as stored now, not from `local`, so fields that exist only here and
    // recent edits are kept and just the date changes.
    json::Value pad = **found;
    pad["addedAt"] = *cloud_added;
    auto before = rt_.library().stage_sound(key, pad);
    if (!before) return ApiError::local_file(before.error());
    // stage_sound returned the entry as it was before, so the journal gets both sides of the
    // change.
    rt_.journal_item(ctx_.user, kind, key, SyncRuntime::StagedSound{key, *before, pad});
    ctx_.sounds_changed = true;
    return std::nullopt;
}

// ---- pushing ----

Cycle::Upload Cycle::upload_blob(const std::string& kind, const std::string& sha256, const fs::path& path,
                                 std::uint64_t size) {
    // A transfer can take long, so changes already made are shown before it starts.
    notify_data_changed(rt_, ctx_);
    const auto attempt = [&]() -> cloud::ApiResult<records::SyncBlob> {
        if (auto e = check_current(rt_, ctx_)) return *e;
        auto request = api_.request_blob(kind, sha256, size, current_epoch(rt_, ctx_.user));
        if (!request) return request.error();
        // No upload target means the service wants no bytes for this hash; the blob it named is
        // used directly.
        if (!request->upload) return request->blob;
        if (auto sent = api_.upload_file(*request->upload, path); !sent) return sent.error();
        // Sending the file may have outlasted the session or the switch, so both are looked at
        // again before the blob is completed.
        if (auto e = check_current(rt_, ctx_)) return *e;
        return api_.complete_blob(request->blob.id);
    };
    auto blob = attempt();
    if (!blob) {
        if (stops_cycle(blob.error())) return {blob.error(), false, std::nullopt};
        // Not counted as a failure: the same file would be refused again, so the caller marks the
        // sound as not synced with this code.
        if (blob.error().kind == Kind::TooLarge) return {std::nullopt, false, blob.error().code()};
        TSN_WARN_F(kEngineTarget, (log::Fields{{"kind", kind}, {"sha256", sha256}, {"error", blob.error().message()}}),
                   "Upload failed, retrying at the next cycle");
        ++ctx_.failed;
        return {std::nullopt, false, std::nullopt};
    }
    // Stored under kind and hash, for example "sound/" plus the SHA-256, the key by which fetch
    // looks a blob up.
    rt_.with_account(ctx_.user, [&](UserSyncState& a) { a.blobs[kind + "/" + sha256] = *blob; });
    return {std::nullopt, true, std::nullopt};
}

// Sends the local content, or a deletion when `local` is empty. For a sound the files go up before
// the record, since a record must not name a hash the service doesn't hold; any file that isn't
// stored ends the push without a put.
ApiStop Cycle::push(const std::string& kind, const std::string& key, const std::optional<json::Value>& local,
                    const RecordState& st, bool retry) {
    std::optional<json::Value> data;
    // The cloud's latest version is the source of fields this program doesn't know; the agreed one
    // serves when the cloud has none.
    const std::optional<json::Value>& previous = st.server ? st.server : st.base;
    if (local) {
        data = cloud_record_fields(local, previous, kind);
        if (kind == "sound") {
            ++ctx_.upload_current;
            rt_.events().progress(records::transfer_progress(records::TransferDirection::Upload, ctx_.upload_current,
                                                             ctx_.upload_total, *local));
            // Set by an earlier answer that a file is gone from the cloud. It turns off the
            // shortcuts below that reuse the cloud's hashes, so both files are hashed and offered
            // again.
            const bool reupload =
                rt_.with_account(ctx_.user, [&](UserSyncState& a) { return a.reupload_files.count(key) > 0; });
            const auto mark_not_synced = [&](const std::string& reason) {
                rt_.with_account(ctx_.user, [&](UserSyncState& a) { a.not_synced[key] = reason; });
            };
            const auto mark_missing = [&] { mark_not_synced("file_missing"); };
            // The earlier date is kept when pushing too: with cloud 100 and local 200, the record
            // goes out with the cloud's date.
            if (st.server && added_at_of(st.server) < added_at_of(local))
                if (auto added = member(st.server, "addedAt")) (*data)["addedAt"] = *added;
            std::optional<FileHash> audio;
            const fs::path audio_path = sound_wav_path(rt_, key);
            // The cloud already names the audio, so its hash and size are repeated and the file
            // isn't read. Changing just the volume of a sound thus uploads no audio.
            if (auto sha = member(st.server, "file_sha256"); !reupload && sha) {
                (*data)["file_sha256"] = *sha;
                if (auto size = member(st.server, "file_size")) (*data)["file_size"] = *size;
            } else {
                // Without the audio there is nothing to upload. The sound is marked and skipped,
                // which is not counted as a failed item.
                if (!file_exists(audio_path)) {
                    mark_missing();
                    return std::nullopt;
                }
                auto hashed = hashes_.hash(audio_path);
                if (!hashed) return ApiError::local_file(hashed.error());
                audio = *hashed;
            }
            if (auto name = image_name(local)) {
                auto cloud_sha = member(st.server, "image_sha256");
                // The cloud's image hash is reused only while the pad still points to the same
                // image name; another name means another file to hash and upload.
                if (!reupload && st.server && image_name(st.server) == name && cloud_sha) {
                    (*data)["image_sha256"] = *cloud_sha;
                } else {
                    const fs::path image_path = rt_.files().images / *name;
                    // A name that is not a plain file name would reach outside the images folder.
                    if (!records::is_valid_file_name(*name) || !file_exists(image_path)) {
                        mark_missing();
                        return std::nullopt;
                    }
                    auto image = hashes_.hash(image_path);
                    if (!image) return ApiError::local_file(image.error());
                    auto sent = upload_blob("image", image->sha256, image_path, image->size);
                    if (sent.error) return sent.error;
                    if (sent.refused) mark_not_synced(*sent.refused);
                    // Covers both a refused and a failed upload. The record stays unsent, and its
                    // base unchanged, until a later cycle.
                    if (!sent.uploaded) return std::nullopt;
                    (*data)["image_sha256"] = image->sha256;
                }
            }
            // `audio` is set only when the cloud's hash could not be reused, so an ordinary edit
            // skips this upload.
            if (audio) {
                auto sent = upload_blob("sound", audio->sha256, audio_path, audio->size);
                if (sent.error) return sent.error;
                if (sent.refused) mark_not_synced(*sent.refused);
                if (!sent.uploaded) return std::nullopt;
                (*data)["file_sha256"] = audio->sha256;
                (*data)["file_size"] = audio->size;
            }
        }
    }
    // The uploads above can take long, so the session and the switch are checked a last time
    // before the record is written.
    if (auto e = check_current(rt_, ctx_)) return e;
    // The revision this machine knows goes along; if the cloud has moved past it, the answer is
    // RecordChanged rather than a silent overwrite. Empty `data` stands for a deletion.
    auto answer = api_.put_record(kind, key, st.rev, data, current_epoch(rt_, ctx_.user));
    const std::string rk = records::record_key(kind, key);
    if (answer) {
        rt_.with_account(ctx_.user, [&](UserSyncState& a) {
            a.conflicts.erase(rk);
            // A confirmation covers one deletion. Left in place, it would also let a later
            // deletion of the same record pass unasked.
            a.confirmed_deletions.erase(rk);
            if (kind == "sound") {
                a.not_synced.erase(key);
                a.reupload_files.erase(key);
            }
            auto& record = a.records[rk];
            record.rev = answer->rev;
            record.seq = answer->seq;
            // The base is what the service says it stored, not what was sent, so a field it
            // adjusted doesn't look like a cloud change next time.
            record.server = answer->deleted ? std::nullopt : answer->data;
            record.base = record.server;
            if (kind == "device_profile") {
                if (a.unvalidated_profile == key) a.unvalidated_profile.reset();
                if (local) a.profiles[key] = *local;
                else a.profiles.erase(key);
            }
        });
        ++ctx_.pushed;
        rt_.journal_item(ctx_.user, kind, key);
        return std::nullopt;
    }
    const ApiError& err = answer.error();
    // Another device was faster. The current version from the answer becomes the server version,
    // or the record is forgotten if there is none, and the content is classified again.
    if (err.kind == Kind::RecordChanged) {
        rt_.with_account(ctx_.user, [&](UserSyncState& a) {
            if (err.current) record_state_from_value(a, *err.current);
            else a.records.erase(rk);
        });
        // The second round runs with `retry` off, so a record that keeps changing costs at most
        // two puts here and is then left for the next cycle.
        if (retry) return apply(kind, key, local, false);
        ++ctx_.failed;
        return std::nullopt;
    }
    // The hash repeated from the cloud's record points to a file no longer stored. The mark makes
    // the next cycle's push upload the files in full.
    if (err.kind == Kind::FileNotStored) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"kind", kind}, {"key", key}}),
                   "A file is gone from the cloud, uploading it again");
        rt_.with_account(ctx_.user, [&](UserSyncState& a) { a.reupload_files.insert(key); });
        ++ctx_.failed;
        return std::nullopt;
    }
    // Kept as a reason on the sound instead of a failure, just as for a file refused during
    // upload.
    if (err.kind == Kind::TooLarge && kind == "sound") {
        rt_.with_account(ctx_.user, [&](UserSyncState& a) { a.not_synced[key] = err.code(); });
        return std::nullopt;
    }
    // Asked after the kinds with their own handling; what doesn't concern the whole cycle costs
    // one failed item.
    if (stops_cycle(err)) return err;
    TSN_WARN_F(kEngineTarget, (log::Fields{{"kind", kind}, {"key", key}, {"error", err.message()}}),
               "Failed to push a record");
    ++ctx_.failed;
    return std::nullopt;
}

// ---- taking sounds and fetching files ----

ApiStop Cycle::fetch(const std::string& kind, const std::string& sha256, const fs::path& path, bool& in_place,
                     const std::optional<std::uint64_t>& known_size) {
    // Starts out false, so every early return below, with or without an error, tells the caller
    // the file is not there.
    in_place = false;
    auto blob = rt_.with_account(ctx_.user, [&](UserSyncState& a) -> std::optional<records::SyncBlob> {
        auto it = a.blobs.find(kind + "/" + sha256);
        if (it == a.blobs.end()) return std::nullopt;
        return it->second;
    });
    // A file already here is kept only when its SHA-256 is the record's (one of another size is not
    // hashed).
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    // The size from the blob goes before the one the caller took from the record. With neither
    // known, the local file is hashed whatever its length.
    const auto expected = blob ? std::optional<std::uint64_t>(blob->size) : known_size;
    if (!ec && (!expected || *expected == length)) {
        if (auto here = hashes_.hash(path); here && here->sha256 == sha256) {
            in_place = true;
            return std::nullopt;
        }
    }
    // Tested after the local file, since a file already here needs no blob. To download one, the
    // blob's id is required.
    if (!blob) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"kind", kind}, {"sha256", sha256}}), "A record refers to an unknown file");
        ++ctx_.failed;
        return std::nullopt;
    }
    // A picture reaches the images folder only as one a pad can show, as a saved one does.
    const bool picture = kind == "image";
    // The announced size is enough to refuse an oversized picture before any of it is downloaded.
    if (picture && blob->size > images::kMaxImageBytes) return refuse_picture(sha256, "Image too large. Maximum size is 10MB.");
    notify_data_changed(rt_, ctx_);
    if (auto e = check_current(rt_, ctx_)) return e;
    auto download = api_.blob_download(blob->id);
    if (!download) return download.error();
    // The download goes to a temporary path first, so a broken or interrupted one can't replace
    // the file at the final path.
    auto temp = temporary_download_path(rt_.files().temp, kind);
    if (!temp) return ApiError::local_file(temp.error());
    if (auto got = api_.download_file(download->url, *temp); !got) {
        fs::remove(*temp, ec);
        return got.error();
    }
    // The hash compared is the one the record names. On a mismatch the file is removed and the
    // sound skipped, so the next cycle can try again.
    if (auto reason = verify_download(*temp, download->size, sha256)) {
        fs::remove(*temp, ec);
        TSN_ERROR_F(kEngineTarget, (log::Fields{{"kind", kind}, {"sha256", sha256}, {"error", *reason}}),
                    "Discarded a corrupted download");
        ++ctx_.failed;
        return std::nullopt;
    }
    // A matching hash says that the bytes are the uploaded ones, not that they are a picture, so
    // the content is examined too. The bounded read keeps the size limit in force here as well.
    if (picture) {
        auto bytes = sound::read_file_bytes(*temp, images::kMaxImageBytes);
        auto fault = bytes ? images::picture_fault(*bytes) : std::optional<std::string>(bytes.error());
        if (fault) {
            fs::remove(*temp, ec);
            return refuse_picture(sha256, *fault);
        }
    }
    if (auto err = install_downloaded_file(*temp, path)) return ApiError::local_file(*err);
    in_place = true;
    return std::nullopt;
}

// Returns no error, so the cycle goes on, but the caller's in-place flag stays false and a sound
// being taken is left out with its picture.
ApiStop Cycle::refuse_picture(const std::string& sha256, const std::string& fault) {
    TSN_ERROR_F(kEngineTarget, (log::Fields{{"kind", "image"}, {"sha256", sha256}, {"error", fault}}),
                "Refused a picture from the cloud");
    ++ctx_.failed;
    return std::nullopt;
}

// Makes sure the audio named by a record is on disk. A record without a hash can't be downloaded
// and is accepted only when the file is already here.
ApiStop Cycle::repair_sound_file(const std::string& key, const json::Value& data, bool& ok) {
    const fs::path path = sound_wav_path(rt_, key);
    auto sha = text_member(data, "file_sha256");
    if (!sha) {
        ok = file_exists(path);
        if (!ok) {
            TSN_WARN_F(kEngineTarget, (log::Fields{{"key", key}}), "Ignoring a sound record without a file");
            ++ctx_.failed;
        }
        return std::nullopt;
    }
    std::optional<std::uint64_t> known;
    // A negative, fractional or textual size is ignored; fetch then goes by the hash alone.
    if (auto size = member(data, "file_size"); size && size->is_number_unsigned()) known = size->get<std::uint64_t>();
    return fetch("sound", *sha, path, ok, known);
}

ApiStop Cycle::repair_image_file(const std::string& key, const json::Value& data, bool& ok) {
    // A record with no image, or with an image but no hash, has nothing to fetch and counts as
    // fine.
    ok = true;
    auto name = image_name(data);
    auto sha = text_member(data, "image_sha256");
    if (!name || !sha) return std::nullopt;
    if (!records::is_valid_file_name(*name)) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"key", key}}), "Ignoring a sound record with an invalid image name");
        ++ctx_.failed;
        ok = false;
        return std::nullopt;
    }
    // Image records carry no size here, so without a known blob an existing picture is checked by
    // its hash alone.
    return fetch("image", *sha, rt_.files().images / *name, ok, std::nullopt);
}

// Brings a cloud version of a sound into the local store: files first, then the pad entry, so a
// pad isn't written before its audio is in place. An absent server version skips the files and
// removes the pad.
ApiStop Cycle::take_sound(const std::string& key, const std::optional<json::Value>& local, const RecordState& st) {
    // The key becomes a file name in the sounds folder, so an unfit one must not get any further.
    if (!records::is_valid_file_name(key)) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"key", key}}), "Ignoring a sound record with an invalid key");
        ++ctx_.failed;
        return std::nullopt;
    }
    if (st.server) {
        auto image = member(st.server, "image");
        // No image and a null image are both allowed; anything else must be an object with a
        // usable file name.
        if (image && !image->is_null() &&
            !(image->is_object() && image_name(st.server) && records::is_valid_file_name(*image_name(st.server)))) {
            TSN_WARN_F(kEngineTarget, (log::Fields{{"key", key}}), "Ignoring a sound record with an invalid image name");
            ++ctx_.failed;
            return std::nullopt;
        }
        ++ctx_.download_current;
        rt_.events().progress(records::transfer_progress(records::TransferDirection::Download, ctx_.download_current,
                                                         ctx_.download_total, *st.server));
        bool ok = false;
        ApiStop err = repair_sound_file(key, *st.server, ok);
        // The picture is fetched only once the audio is in place, since a sound without its audio
        // is skipped anyway.
        if (!err && ok) err = repair_image_file(key, *st.server, ok);
        if (err) {
            // Errors that concern the whole cycle go up to the caller; the rest cost this one
            // sound.
            if (stops_cycle(*err)) return err;
            TSN_WARN_F(kEngineTarget, (log::Fields{{"key", key}, {"error", err->message()}}), "Failed to download a sound");
            ++ctx_.failed;
            return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    if (auto e = check_current(rt_, ctx_)) return e;
    auto found = rt_.library().read_sound(key);
    if (!found) return ApiError::local_file(found.error());
    std::optional<json::Value> pad = std::move(*found), current;
    if (pad) current = rt_.local_sound_content(ctx_.user, key, *pad);
    // The pad was edited, added or removed while the files came down. The fetched files stay, and
    // the next cycle finds them by their hash.
    if (current != local) return std::nullopt;

    std::optional<std::string> shortcut;
    std::optional<std::string> pending;
    std::optional<records::RemovedShortcut> refused;
    if (pad) {
        // The hotkey of an existing pad belongs to this machine, so the cloud's version of the
        // sound leaves it alone.
        shortcut = text_member(pad, "hotkey");
    } else if (st.server) {
        // A new pad may get its hotkey from the current profile or from the shortcuts waiting for
        // that profile. Both are copied out here, and waiting ones for any other profile are
        // ignored.
        std::optional<std::string> profile_id;
        std::optional<json::Value> profile;
        rt_.with_account(ctx_.user, [&](UserSyncState& a) {
            profile_id = a.current_profile_id;
            if (profile_id)
                if (auto it = a.profiles.find(*profile_id); it != a.profiles.end()) profile = it->second;
            if (profile_id && a.pending_shortcuts && a.pending_shortcuts->profile_id == *profile_id)
                if (auto it = a.pending_shortcuts->shortcuts.find(key); it != a.pending_shortcuts->shortcuts.end())
                    pending = it->second;
        });
        if (profile)
            if (auto s = profile_shortcuts(*profile); s.count(key)) shortcut = s[key];
        // The profile's own shortcut for this sound goes before a waiting one, which is then just
        // dropped from the waiting list below.
        if (!shortcut && pending) {
            auto pads = rt_.library().read_sounds();
            if (!pads) return ApiError::local_file(pads.error());
            ShortcutMap in_use = *pads ? pad_hotkeys(**pads) : ShortcutMap{};
            // Shortcuts of sounds still without a pad count as taken too. Otherwise a waiting
            // shortcut could claim one that belongs to a sound arriving later in the same cycle.
            if (profile)
                for (const auto& [sid, text] : profile_shortcuts(*profile))
                    if (!*pads || !(*pads)->count(sid)) in_use.emplace(sid, text);
            // An entry of this sound must not stand in the way of its own shortcut.
            in_use.erase(key);
            std::vector<std::string> texts;
            for (const auto& [sid, text] : in_use) texts.push_back(text);
            if (auto reason = check_shortcut(rt_.library(), *pending, texts))
                refused = records::RemovedShortcut{*profile_id, key, *pending, *reason};
            else
                shortcut = pending;
        }
    }

    // Stays empty for a sound deleted in the cloud, which makes stage_sound remove the pad.
    std::optional<json::Value> entry;
    if (st.server) {
        const fs::path path = sound_wav_path(rt_, key);
        entry = records::local_sound_from_cloud(key, *st.server, path, shortcut);
        // A length measured from the file replaces the record's. If it can't be measured, the old
        // local value is kept; with neither, the entry stays as local_sound_from_cloud built it.
        auto measured = read_wav_duration(path);
        if (measured && *measured > 0) (*entry)["duration"] = *measured;
        else if (auto d = member(local, "duration"); d && d->is_number()) (*entry)["duration"] = d->get<double>();
        // The earlier local date survives taking the cloud's version. With local 100 and cloud 200
        // the pad keeps 100, and reconcile_added_at can push it once the contents agree.
        if (local && added_at_of(local) < added_at_of(st.server))
            if (auto added = member(local, "addedAt")) (*entry)["addedAt"] = *added;
    }
    auto before = rt_.library().stage_sound(key, entry);
    if (!before) return ApiError::local_file(before.error());
    ctx_.sounds_changed = true;
    // The waiting shortcut is used up whether it was assigned, refused or not needed.
    if (pending) {
        rt_.with_account(ctx_.user, [&](UserSyncState& a) {
            if (a.pending_shortcuts) {
                auto& map = a.pending_shortcuts->shortcuts;
                // Compared by text, so one replaced since it was read above is not lost.
                if (auto it = map.find(key); it != map.end() && it->second == *pending) map.erase(it);
                if (map.empty()) a.pending_shortcuts.reset();
            }
            if (refused) a.removed_shortcuts.push_back(*refused);
        });
        // Collected here and announced together by run_sync_cycle at the end.
        if (refused) ctx_.removed.push_back(*refused);
    }
    finish_taken("sound", key, SyncRuntime::StagedSound{key, *before, entry}, pending.has_value());
    return std::nullopt;
}

// Looks at a sound that needs no taking and fetches files that are missing or don't match their
// hash. A file in order costs a hash lookup and no download.
ApiStop Cycle::repair(const std::string& key, const json::Value& cloud, const std::optional<json::Value>& local) {
    if (!records::is_valid_file_name(key)) return std::nullopt;
    const auto cloud_image = image_name(cloud);
    // The picture is checked only if pad and cloud name the same one; a local choice of another
    // picture must not be undone.
    const bool image = cloud_image && image_name(local) == cloud_image;
    bool ok = true;
    ApiStop err;
    // A record without a hash is passed over, because repair_sound_file would count it as failed
    // if the file were missing.
    if (member(cloud, "file_sha256")) err = repair_sound_file(key, cloud, ok);
    if (!err && ok && image) err = repair_image_file(key, cloud, ok);
    if (!err) return std::nullopt;
    if (stops_cycle(*err)) return err;
    TSN_WARN_F(kEngineTarget, (log::Fields{{"key", key}, {"error", err->message()}}),
               "Failed to repair the files of a sound");
    ++ctx_.failed;
    return std::nullopt;
}

// Keeps a large wave of local deletions from reaching the cloud until the user confirms it, since
// a damaged store looks the same as a user deleting everything. Must run before the kind's records
// are applied, because apply asks the held set.
void Cycle::hold_mass_deletions(const std::string& kind, const std::vector<std::string>& ids, const EntryMap& local,
                                const std::optional<std::string>& except) {
    bool changed = false;
    std::size_t total = 0;
    std::vector<records::HeldDeletion> all;
    rt_.with_account(ctx_.user, [&](UserSyncState& a) {
        std::set<std::string> candidates;
        for (const auto& id : ids) {
            if (id == except || local.count(id)) continue;
            const auto it = a.records.find(records::record_key(kind, id));
            if (it == a.records.end()) continue;
            // With no local version, LocalChanged means a deletion not pushed yet.
            if (classify_change(kind, it->second.base, std::nullopt, it->second.server) == ChangeClass::LocalChanged)
                candidates.insert(records::record_key(kind, id));
        }
        const std::string prefix = kind + "/";
        // A confirmation whose deletion is no longer due, for example because the item came back,
        // is dropped.
        std::erase_if(a.confirmed_deletions, [&](const std::string& rk) {
            return rk.rfind(prefix, 0) == 0 && !candidates.count(rk);
        });
        // Confirmed deletions are taken out before counting, so they neither are held again nor
        // add to the threshold.
        for (const auto& rk : a.confirmed_deletions) candidates.erase(rk);
        std::size_t in_cloud = 0;
        for (const auto& [rk, record] : a.records)
            if (rk.rfind(prefix, 0) == 0 && record.server) ++in_cloud;
        // Holding starts at five deletions that make up more than half of the kind's cloud
        // records. With 9 in the cloud, 5 are held (500 over 450); with 10, 5 pass (500 is not
        // over 500); 4 of 4 pass too. Below the threshold, those held before stay held.
        if (candidates.size() < 5 || 100 * candidates.size() <= 50 * in_cloud)
            std::erase_if(candidates, [&](const std::string& rk) { return !a.held_deletions.count(rk); });
        std::set<std::string> before;
        for (const auto& [rk, held] : a.held_deletions)
            if (rk.rfind(prefix, 0) == 0) before.insert(rk);
        // Compared as sets, so a cycle that finds the same deletions waiting neither saves nor
        // notifies again.
        changed = before != candidates;
        std::erase_if(a.held_deletions, [&](const auto& e) { return e.first.rfind(prefix, 0) == 0; });
        for (const auto& rk : candidates) {
            // Candidates come from existing records, so this lookup doesn't create one.
            const auto& record = a.records[rk];
            const std::string id = rk.substr(prefix.size());
            std::vector<const json::Value*> versions;
            if (record.base) versions.push_back(&*record.base);
            if (record.server) versions.push_back(&*record.server);
            a.held_deletions[rk] = records::HeldDeletion{kind, id, records::conflict_display_name(versions).value_or(id)};
        }
        total = a.held_deletions.size();
        all = records::held_deletion_list(a);
    });
    if (!changed) return;
    TSN_WARN_F(kEngineTarget, (log::Fields{{"kind", kind}, {"count", total}}), "Holding deletions for confirmation");
    rt_.save_state();
    rt_.events().deletions_held(all);
}

// The union of local ids and ids with a record state, sorted and without duplicates. Records
// without local content must be in it: they are deletions made here or items new from the cloud.
std::vector<std::string> kind_ids(SyncRuntime& rt, UserId user, const std::string& kind, const EntryMap& local) {
    std::set<std::string> ids;
    for (const auto& [id, v] : local) ids.insert(id);
    const std::string prefix = kind + "/";
    rt.with_account(user, [&](UserSyncState& a) {
        for (const auto& [rk, r] : a.records)
            if (rk.rfind(prefix, 0) == 0) ids.insert(rk.substr(prefix.size()));
    });
    return {ids.begin(), ids.end()};
}

// Tells a lost store from a first use: a missing store is no surprise as long as nothing of the
// kind was agreed on.
bool has_agreed_records(SyncRuntime& rt, UserId user, const std::string& kind) {
    const std::string prefix = kind + "/";
    return rt.with_account(user, [&](UserSyncState& a) {
        return std::any_of(a.records.begin(), a.records.end(),
                           [&](const auto& e) { return e.first.rfind(prefix, 0) == 0 && e.second.base; });
    });
}

std::optional<json::Value> local_of(const EntryMap& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Everything between the start and the end of a cycle.
ApiStop cycle_work(SyncRuntime& rt, SyncApi& api, CycleContext& ctx, FileHashCache& hashes) {
    Cycle cycle(rt, api, ctx, hashes);
    const UserId user = ctx.user;
    rt.events().progress(records::pulling_progress());
    for (;;) {
        if (auto e = check_current(rt, ctx)) return e;
        // Read anew for each page, because the page before moved it. A cycle stopped midway
        // resumes from the last page it merged.
        const std::int64_t since = rt.with_account(user, [](UserSyncState& a) { return a.cursor; });
        auto page = api.changes(since, kPageLimit);
        if (!page) return page.error();
        if (auto e = check_current(rt, ctx)) return e;
        // The epoch this machine last agreed to; none on the very first pull, when any epoch is
        // accepted.
        const auto known = rt.with_account(user, [](UserSyncState& a) -> std::optional<std::uint64_t> {
            if (a.epoch) return a.epoch;
            if (a.pulled) return 0;
            return std::nullopt;
        });
        // Checked before the page is merged, so records from after an erase don't mix with the old
        // state. With 3 stored and 4 in the page, the cycle ends as erased with epoch 4.
        if (known && *known != page->epoch) return ApiError::account_erased(page->epoch);
        // Records and cursor change in one step; a cursor ahead of its records would skip them for
        // good.
        rt.with_account(user, [&](UserSyncState& a) {
            for (const auto& record : page->records) record_state_from_value(a, record);
            for (const auto& blob : page->blobs) a.blobs[blob.kind + "/" + blob.sha256] = blob;
            a.cursor = page->next_since;
            a.usage = page->usage;
            a.pulled = true;
            a.epoch = page->epoch;
        });
        rt.journal_page(user, *page);
        if (!page->has_more) break;
        // More pages with an unmoved cursor, say 40 after 40, would repeat the same request
        // forever. The last page may leave it where it was, hence the check after has_more.
        if (page->next_since <= since) return ApiError::invalid_response("The changes feed did not advance");
    }

    // Folders.
    auto folders = rt.library().read_folders();
    if (!folders) return ApiError::local_file(folders.error());
    // A missing store is not an empty one. Read as empty, it would turn every agreed folder into a
    // deletion to push.
    if (!*folders && has_agreed_records(rt, user, "folder")) {
        TSN_WARN(kEngineTarget, "Local folder data is missing, not reading it as deletions");
    } else {
        EntryMap local;
        if (*folders)
            for (const auto& [id, folder] : **folders) local.emplace(id, records::local_folder_content(folder));
        const auto ids = kind_ids(rt, user, "folder", local);
        cycle.hold_mass_deletions("folder", ids, local, std::nullopt);
        for (const auto& id : ids)
            if (auto e = cycle.apply("folder", id, local_of(local, id), true)) return e;
    }

    // Device profiles other than this machine's.
    EntryMap profiles;
    std::optional<std::string> current;
    rt.with_account(user, [&](UserSyncState& a) {
        // A copy, because apply adds and removes entries in the account's own map while the loop
        // below runs.
        profiles = EntryMap(a.profiles.begin(), a.profiles.end());
        current = a.current_profile_id;
    });
    const auto profile_ids = kind_ids(rt, user, "device_profile", profiles);
    // The current profile is left out of the count; it is built from this machine's state and
    // applied last.
    cycle.hold_mass_deletions("device_profile", profile_ids, profiles, current);
    for (const auto& id : profile_ids)
        if (id != current)
            if (auto e = cycle.apply("device_profile", id, local_of(profiles, id), true)) return e;

    // A profile that names this installation becomes current when there is none.
    auto install = rt.library().install_id();
    if (!install) return ApiError::local_file(install.error());
    // Lets a reinstalled or newly signed-in machine find its own profile again. The first match
    // wins, and a profile already current is kept.
    rt.with_account(user, [&](UserSyncState& a) {
        if (a.current_profile_id) return;
        for (const auto& [id, content] : a.profiles)
            if (content.is_object() && content.value("install_id", json::Value()) == *install) {
                a.current_profile_id = id;
                // Makes take_profile check the adopted shortcuts against this machine before using
                // them.
                a.unvalidated_profile = id;
                // Without a base nothing counts as agreed, so the later apply compares this
                // machine's present settings with the cloud's afresh.
                a.records[records::record_key("device_profile", id)].base.reset();
                return;
            }
    });

    // Sounds, oldest first.
    auto sounds = rt.library().read_sounds();
    if (!sounds) return ApiError::local_file(sounds.error());
    if (!*sounds && has_agreed_records(rt, user, "sound")) {
        TSN_WARN(kEngineTarget, "Local sound data is missing, not reading it as deletions");
    } else {
        EntryMap local;
        if (*sounds)
            for (const auto& [id, entry] : **sounds) local.emplace(id, rt.local_sound_content(user, id, entry));
        auto ids = kind_ids(rt, user, "sound", local);
        // Ids with no local entry sort first, so deletions and arrivals come before the pads. With
        // pads dated 200 and 100, the order is the arrivals, then 100, then 200; equal dates keep
        // the id order.
        const auto order = [&](const std::string& id) {
            auto it = local.find(id);
            return it == local.end() ? std::numeric_limits<std::int64_t>::min() : records::added_at_key(it->second);
        };
        std::stable_sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
        cycle.hold_mass_deletions("sound", ids, local, std::nullopt);
        // Counts the transfers in advance, by the same classification as apply, so the progress
        // events have a total from the first sound on. Deletions in either direction move no files
        // and are left out.
        rt.with_account(user, [&](UserSyncState& a) {
            for (const auto& id : ids) {
                auto it = a.records.find(records::record_key("sound", id));
                const RecordState st = it == a.records.end() ? RecordState{} : it->second;
                const auto l = local_of(local, id);
                const auto outcome = classify_change("sound", st.base, l, st.server);
                if (outcome == ChangeClass::LocalChanged && l) ++ctx.upload_total;
                if (outcome == ChangeClass::CloudChanged && st.server) ++ctx.download_total;
            }
        });
        for (const auto& id : ids)
            if (auto e = cycle.apply("sound", id, local_of(local, id), true)) return e;
        notify_data_changed(rt, ctx);

        // Runs over the sounds that were here at the start; those that arrived in this cycle had
        // their files checked on the way in.
        for (const auto& entry : local) {
            const auto& id = entry.first;
            const auto& content = entry.second;
            const auto cloud = rt.with_account(user, [&](UserSyncState& a) -> std::optional<json::Value> {
                auto it = a.records.find(records::record_key("sound", id));
                return it == a.records.end() ? std::nullopt : it->second.server;
            });
            // Also true for sounds whose deletion was just taken from the cloud, which have no
            // files to repair.
            if (!cloud) continue;
            if (auto e = cycle.repair(id, *cloud, content)) return e;
        }
        // Marks for sounds that are no longer here would otherwise stay forever.
        rt.with_account(user, [&](UserSyncState& a) {
            std::erase_if(a.not_synced, [&](const auto& e) { return !local.count(e.first); });
            std::erase_if(a.reupload_files, [&](const std::string& id) { return !local.count(id); });
        });
    }

    // Waiting shortcuts of another profile, of sounds that arrived or that the cloud deleted.
    if (rt.with_account(user, [](UserSyncState& a) { return a.pending_shortcuts.has_value(); })) {
        auto pads = rt.library().read_sounds();
        if (!pads) return ApiError::local_file(pads.error());
        const bool changed = rt.with_account(user, [&](UserSyncState& a) {
            if (!a.pending_shortcuts) return false;
            auto& map = a.pending_shortcuts->shortcuts;
            const auto before = map.size();
            // The waiting shortcuts belong to one profile; once another is current they have no
            // use.
            if (a.current_profile_id && a.pending_shortcuts->profile_id != *a.current_profile_id) map.clear();
            // Drops the shortcuts of sounds that now have a pad and of sounds the cloud has
            // deleted. A sound with no record at all may still arrive, so its shortcut keeps
            // waiting.
            std::erase_if(map, [&](const auto& e) {
                if (*pads && (*pads)->count(e.first)) return true;
                auto it = a.records.find(records::record_key("sound", e.first));
                return it != a.records.end() && !it->second.server;
            });
            const bool shrunk = map.size() != before;
            if (map.empty()) a.pending_shortcuts.reset();
            return shrunk;
        });
        if (changed) rt.save_state();
    }

    // This machine's profile, as it stands now.
    current = rt.with_account(user, [](UserSyncState& a) { return a.current_profile_id; });
    if (current) {
        auto content = rt.local_profile_content(user, *current);
        if (!content) return ApiError::local_file(content.error());
        if (auto e = cycle.apply("device_profile", *current, *content, true)) return e;
    }
    return std::nullopt;
}

// Milliseconds since the epoch of the system clock; a clock set before it gives 0 rather than a
// negative time.
std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

// Corrects stored lengths that don't match the audio files. It measures first without writing,
// then reads the store again and changes just the durations, so edits made during the slow
// measuring survive.
void repair_sound_durations(SyncRuntime& rt) {
    LocalLibrary& library = rt.library();
    if (auto err = library.stores_settled()) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"error", *err}}), "Not repairing durations until a local store is settled");
        return;
    }
    auto sounds = library.read_sounds();
    if (!sounds) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"error", sounds.error()}}), "Failed to read the sounds to repair durations");
        return;
    }
    if (!*sounds) return;
    std::vector<std::pair<std::string, double>> measured;
    for (const auto& [id, entry] : **sounds) {
        std::optional<double> seconds;
        // The entry's own path is tried first, then the usual place in the sounds folder, provided
        // the id can be a file name.
        if (auto path = text_member(entry, "path"))
            if (auto d = read_wav_duration(*path)) seconds = *d;
        if (!seconds && records::is_valid_file_name(id))
            if (auto d = read_wav_duration(sound_wav_path(rt, id))) seconds = *d;
        if (!seconds || *seconds <= 0) continue;
        auto stored = member(entry, "duration");
        // Differences up to 0.05 seconds are tolerated: 3.00 stored against 3.04 measured stays,
        // against 3.10 is rewritten. A missing, non-numeric or non-positive value counts as wrong.
        const bool wrong = !stored || !stored->is_number() || stored->get<double>() <= 0 ||
                           std::abs(stored->get<double>() - *seconds) > 0.05;
        if (wrong) measured.emplace_back(id, *seconds);
    }
    if (measured.empty()) return;
    // A pad deleted since the first read is skipped below, not written back.
    sounds = library.read_sounds();
    if (!sounds) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"error", sounds.error()}}), "Failed to read the sounds to repair durations");
        return;
    }
    if (!*sounds) return;
    std::vector<EntryChange> changes;
    for (const auto& [id, seconds] : measured) {
        auto it = (*sounds)->find(id);
        if (it == (*sounds)->end() || !it->second.is_object()) continue;
        json::Value entry = it->second;
        // JSON has no infinity, so a length that isn't finite is stored as null.
        entry["duration"] = std::isfinite(seconds) ? json::Value(seconds) : json::Value();
        changes.emplace_back(id, std::move(entry));
    }
    if (changes.empty()) return;
    if (auto err = library.write_sounds(changes)) {
        TSN_WARN_F(kEngineTarget, (log::Fields{{"error", *err}}), "Failed to save the repaired durations");
        return;
    }
    TSN_INFO_F(kEngineTarget, (log::Fields{{"count", changes.size()}}), "Repaired the durations of sounds");
    rt.events().data_changed(true, false, false);
}

// Separates errors that would meet every further item, such as a lost connection or an ended
// session, from those of a single item, which the callers log and count.
bool stops_cycle(const ApiError& error) {
    switch (error.kind) {
        case Kind::Network:
        case Kind::SessionExpired:
        case Kind::OtherAccount:
        case Kind::SyncToggled:
        case Kind::StorageUnavailable:
        case Kind::Server:
        case Kind::AccountErased:
        case Kind::AddressRefused:  // every further transfer would go to such addresses too
            return true;
        default:
            return false;
    }
}

// Compares generations rather than only the present state, so a sync switched off and on again
// between two checks still ends the cycle that began before it.
ApiStop check_current(SyncRuntime& rt, const CycleContext& ctx) {
    if (rt.session_generation() != ctx.session_generation) return ApiError::other_account();
    if (rt.switch_generation() != ctx.switch_generation) return ApiError::sync_toggled();
    // An account with no stored state counts as switched off.
    const bool on = rt.with_state([&](records::SyncStateFile& s) {
        auto it = s.users.find(records::user_key(ctx.user));
        return it != s.users.end() && it->second.enabled;
    });
    if (!on) return ApiError::sync_toggled();
    return std::nullopt;
}

// Stores a cloud version as the server side and leaves the base alone; the difference between the
// two is what shows a cloud change later.
void record_state_from_value(UserSyncState& account, const records::SyncRecord& record) {
    if (record.kind == "folder" && record.key == "all") return;
    auto& state = account.records[records::record_key(record.kind, record.key)];
    // Pages and answers to pushes can overlap. With sequence 12 stored, a record with 11 is
    // dropped, while 12 again is taken without harm.
    if (record.seq < state.seq) return;
    state.rev = record.rev;
    state.seq = record.seq;
    state.server = record.deleted ? std::nullopt : record.data;
}

// Builds the record to send. Fields this program doesn't own are carried over from the previous
// version, so an edit here doesn't erase them.
json::Value cloud_record_fields(const std::optional<json::Value>& local, const std::optional<json::Value>& previous,
                                std::string_view kind) {
    static const std::set<std::string> kSound{"name",    "customName", "volume", "speed",       "folderIds",
                                              "image",   "duration",   "addedAt", "trimStart",  "trimEnd",
                                              "order",   "emoji",      "hue",     "origin",     "file_sha256",
                                              "file_size", "image_sha256", "id",  "path",       "hotkey"};
    static const std::set<std::string> kFolder{"name", "createdAt", "id"};
    static const std::set<std::string> kProfile{"install_id", "name", "shortcuts", "settings", "devices"};
    json::Value out = local && local->is_object() ? *local : json::Value::object();
    const std::set<std::string>* owned = kind == "sound"    ? &kSound
                                         : kind == "folder" ? &kFolder
                                         : kind == "device_profile" ? &kProfile
                                                                    : nullptr;
    if (!owned) return local ? *local : json::Value::object();
    // An owned field missing locally was removed and stays out. With a previous sound of name,
    // emoji and x and a local one of name alone, the result has name and x.
    if (previous && previous->is_object())
        for (auto it = previous->begin(); it != previous->end(); ++it)
            if (!owned->count(it.key()) && !out.contains(it.key())) out[it.key()] = *it;
    return out;
}

// Runs a cycle from the guards to the final phase. A caller that read the session beforehand
// passes that moment's generation, so a sign-out between reading and starting is noticed.
CycleResult run_sync_cycle(SyncRuntime& rt, SyncApi& api, UserId user, FileHashCache& hashes,
                           std::optional<std::uint64_t> session_generation) {
    const std::uint64_t generation = session_generation.value_or(rt.session_generation());
    // A sign-out (or an account deleted) after the session was read: its state is gone, and a
    // phase of this account would now stand over the signed-out one.
    if (rt.session_generation() != generation) return {CycleOutcome::Stopped, std::nullopt};
    rt.set_user(user);
    // Doesn't wait: a second caller gets Busy at once while a cycle is running.
    std::unique_lock cycle_lock(rt.cycle_lock(), std::try_to_lock);
    if (!cycle_lock.owns_lock()) return {CycleOutcome::Busy, std::nullopt};
    if (!rt.is_enabled(user)) {
        // Checked again so that Disabled isn't shown over an account that has just changed.
        if (rt.session_generation() == generation) {
            rt.set_phase(SyncPhase::Disabled, std::nullopt);
            rt.emit_state(user);
        }
        return {CycleOutcome::SyncOff, std::nullopt};
    }
    // While a store is unsettled its content can't be compared, so the cycle ends before the first
    // request.
    if (auto err = rt.library().stores_settled()) {
        TSN_ERROR_F(kEngineTarget, (log::Fields{{"error", *err}}), "Sync is paused until a local store is settled");
        rt.set_phase(SyncPhase::Error, *err);
        rt.emit_state(user);
        return {CycleOutcome::Stopped, ApiError::local_file(*err)};
    }
    rt.set_phase(SyncPhase::Syncing, std::nullopt);
    rt.emit_state(user);
    std::error_code ec;
    // Clears leftovers of interrupted downloads. The cycle lock is held, so no other cycle has a
    // download there.
    fs::remove_all(rt.files().temp, ec);
    // Kept so that an event goes out only if the list differs at the end.
    const auto conflicts_before = rt.conflicts(user);
    CycleContext ctx;
    ctx.user = user;
    ctx.session_generation = generation;
    // Both generations are fixed here, and check_current measures every later step against them.
    ctx.switch_generation = rt.switch_generation();

    ApiStop error = cycle_work(rt, api, ctx, hashes);

    notify_data_changed(rt, ctx);
    if (!error) rt.with_account(user, [](UserSyncState& a) { a.last_synced_at = now_ms(); });
    // Saved after a stopped cycle too: the pages merged and the records settled so far stay valid.
    // The time of the last sync moves only when nothing stopped it.
    rt.save_state();
    const bool same_session = rt.session_generation() == ctx.session_generation;
    // After a change of account, these lists would show one user's conflicts and shortcuts to
    // another.
    if (same_session) {
        if (rt.conflicts(user) != conflicts_before) rt.events().conflicts_changed(rt.conflicts(user));
        if (!ctx.removed.empty()) rt.events().shortcuts_removed(ctx.removed);
    }
    // Sent for stopped cycles as well, so the front end gets a closing progress event either way.
    rt.events().progress(records::done_progress(ctx.download_current + ctx.upload_current,
                                                ctx.download_total + ctx.upload_total));
    if (!error) {
        rt.set_phase(SyncPhase::Idle, std::nullopt);
    } else if (error->kind == Kind::AccountErased && same_session) {
        // The account was erased from another device. The new epoch goes along, and sync shows as
        // off instead of reporting an error to retry.
        rt.mark_erased_elsewhere(user, error->epoch);
        rt.set_phase(SyncPhase::Disabled, std::nullopt);
    } else {
        TSN_INFO_F(kEngineTarget, (log::Fields{{"error", error->message()}}), "Sync cycle stopped, retrying at the next one");
        switch (error->kind) {
            case Kind::Network:
            case Kind::StorageUnavailable:
            case Kind::Server:
                rt.set_phase(SyncPhase::Offline, error->message());
                break;
            case Kind::SessionExpired:
                rt.set_phase(SyncPhase::SessionExpired, error->message());
                break;
            case Kind::OtherAccount:
                rt.set_phase(SyncPhase::Idle, error->message());
                break;
            case Kind::SyncToggled:
                // No message, since the user's own switch ended the cycle.
                rt.set_phase(SyncPhase::Idle, std::nullopt);
                break;
            default:
                rt.set_phase(SyncPhase::Error, error->message());
        }
    }
    // The phase set above belonged to the old session, so it is replaced by one that fits whoever
    // is signed in now, or by SignedOut.
    if (!same_session) {
        const auto session = rt.session_user();
        rt.set_phase(session ? SyncPhase::Idle : SyncPhase::SignedOut, std::nullopt);
        rt.emit_state(session);
    } else {
        rt.emit_state(user);
    }
    if (error) return {CycleOutcome::Stopped, error};
    return {CycleOutcome::Completed, std::nullopt};
}

}  // namespace tsn::sync
