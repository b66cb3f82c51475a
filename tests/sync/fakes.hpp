/*
 * Lets tests run a real SyncRuntime without disk, user interface or network. The fakes hold their
 * state in public fields: a test sets inputs such as loaded or sounds, the runtime works through
 * the interfaces, and the test then reads what was saved, emitted or applied. RuntimeFixture
 * shares one of each with the runtime, and start() has to come before account() or edit().
 */
#pragma once
// In-memory stand-ins for the sync runtime's three interfaces.

#include "application/sync/engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sync_test {

using tsn::json::Value;
namespace rec = tsn::records;
namespace sync = tsn::sync;

inline Value parse(const char* text) { return Value::parse(text); }

// What is saved goes to its own field and never back into loaded, so a runtime started again on
// this store sees the original state, not the last save.
class FakeStore final : public sync::SyncStateStore {
public:
    tsn::records::Result<rec::SyncStateFile> load() override {
        // A set error wins even when loaded is filled.
        if (load_error) return tsn::records::Result<rec::SyncStateFile>::failure(*load_error);
        return loaded;
    }
    sync::Error save(const rec::SyncStateFile& state) override {
        ++saves;
        saved = state;
        return std::nullopt;
    }
    rec::SyncStateFile loaded;
    std::optional<std::string> load_error;
    rec::SyncStateFile saved;
    int saves = 0;
};

// Each call adds one entry, so size() counts the events and back() is the latest. Progress is
// dropped.
class FakeEvents final : public sync::SyncEventSink {
public:
    void state_changed(const rec::SyncStateDto& s) override { states.push_back(s); }
    void progress(const rec::SyncProgress&) override {}
    void data_changed(bool s, bool f, bool st) override { data.push_back({s, f, st}); }
    void conflicts_changed(const std::vector<rec::SyncConflict>& c) override { conflicts.push_back(c); }
    void shortcuts_removed(const std::vector<rec::RemovedShortcut>& r) override { removed.push_back(r); }
    void deletions_held(const std::vector<rec::HeldDeletion>& h) override { held.push_back(h); }

    std::vector<rec::SyncStateDto> states;
    std::vector<std::array<bool, 3>> data;
    std::vector<std::vector<rec::SyncConflict>> conflicts;
    std::vector<std::vector<rec::RemovedShortcut>> removed;
    std::vector<std::vector<rec::HeldDeletion>> held;
};

// Shortcuts parse to their upper-cased text with "+"-separated parts sorted, so "ctrl+a" and
// "A+Ctrl" are one combination; a text without "+" does not parse.
class FakeLibrary final : public sync::LocalLibrary {
public:
    sync::Error stores_settled() override { return std::nullopt; }
    tsn::records::Result<std::optional<sync::EntryMap>> read_sounds() override {
        // Affects reads only; write_sounds still succeeds while it is set.
        if (sounds_error) return tsn::records::Result<std::optional<sync::EntryMap>>::failure(*sounds_error);
        return sounds;
    }
    sync::Error write_sounds(const std::vector<sync::EntryChange>& changes) override {
        ++sound_writes;
        // Without a value the library has no sounds map at all. The first write creates one, even
        // if it only deletes, and from then on reads give a map that may be empty.
        if (!sounds) sounds.emplace();
        // An entry without a value deletes that id, and deleting an unknown id does nothing.
        for (const auto& [id, entry] : changes) {
            if (entry) (*sounds)[id] = *entry;
            else sounds->erase(id);
        }
        return std::nullopt;
    }
    tsn::records::Result<std::optional<sync::EntryMap>> read_folders() override { return folders; }
    sync::Error write_folders(const std::string& id, const std::optional<Value>& entry) override {
        // Same rule as for sounds: the first write, even a deletion, creates the map.
        if (!folders) folders.emplace();
        if (entry) (*folders)[id] = *entry;
        else folders->erase(id);
        return std::nullopt;
    }
    tsn::records::Result<std::pair<Value, Value>> read_settings() override { return std::pair{settings, devices}; }
    sync::Error apply_settings(const std::optional<Value>& s, const std::optional<Value>& d) override {
        // Only noted: settings and devices keep their values, so read_settings answers the same
        // afterwards. A part that was not given is listed as a default Value.
        applied.push_back({s.value_or(Value()), d.value_or(Value())});
        return std::nullopt;
    }
    tsn::records::Result<std::string> install_id() override { return install; }
    std::string machine_name() override { return "studio.local"; }
    std::optional<std::string> parse_shortcut(const std::string& text) override {
        if (text.find('+') == std::string::npos) return std::nullopt;
        std::vector<std::string> parts;
        std::string part;
        // The added "+" flushes the last part, so "ctrl+a" gives the parts CTRL and A.
        for (char c : text + "+") {
            if (c == '+') {
                parts.push_back(part);
                part.clear();
            } else {
                // toupper is undefined for negative values, which a plain char can hold, hence the
                // cast to unsigned char.
                part += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        std::sort(parts.begin(), parts.end());
        std::string out;
        // Each part is followed by "+", so "ctrl+a" and "A+Ctrl" both end as "A+CTRL+", with the
        // last "+" kept.
        for (const auto& p : parts) out += p + "+";
        return out;
    }
    bool shortcut_registrable(const std::string& text) override {
        // Text that does not parse is never registrable, and the lookup uses the parsed form, not
        // the text as typed.
        return parse_shortcut(text) && !refused.count(*parse_shortcut(text));
    }

    std::optional<sync::EntryMap> sounds;
    std::optional<std::string> sounds_error;
    std::optional<sync::EntryMap> folders;
    Value settings = parse(R"({"mic_volume":0.5})");
    Value devices = parse(R"({"input_device_id":"mic-1"})");
    std::vector<std::pair<Value, Value>> applied;
    std::string install = "install-here";
    // Must be written as parse_shortcut returns them, for example "A+CTRL+"; "Ctrl+A" would match
    // nothing.
    std::set<std::string> refused;  // identities another program holds
    int sound_writes = 0;
};

struct RuntimeFixture {
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
    std::shared_ptr<sync::SyncRuntime> runtime;

    // Fill the fakes first where the runtime should begin with their contents. The default folders
    // are paths meant not to exist, for tests that need no files. Calling it again replaces the
    // runtime but keeps the same fakes.
    void start(sync::LocalFileContext files = {"/nonexistent/sounds", "/nonexistent/images", "/nonexistent/tmp"}) {
        runtime = std::make_shared<sync::SyncRuntime>(library, std::move(files), store, events);
    }
    rec::UserSyncState account(sync::UserId user) {
        // The lambda returns by value, so the test gets a copy: it can use operator[] on its maps
        // without adding entries to the runtime's state, and must ask again after each change.
        return runtime->with_account(user, [](rec::UserSyncState& a) { return a; });
    }
    template <class F>
    void edit(sync::UserId user, F&& f) {
        // Changes the account in memory only, without a save or an event.
        runtime->with_account(user, std::forward<F>(f));
    }
};

}  // namespace sync_test
