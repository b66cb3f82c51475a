/*
 * Holds the compile-time table that says which commands the front end can call and how each one
 * runs, and looks commands up in it by name. Small constexpr builders turn each row into a
 * CommandSpec, so a row with too many parameters fails the build. A lookup first narrows the table
 * by name length, through an index built once, and then compares bytes. The pointer it returns
 * leads into the table, and command_index turns it back into a position, which Registry uses as
 * the slot for the command's handler.
 */
#include "lib/catalogue.hpp"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace tsn::lib {
namespace {

using K = ArgKind;
using S = StateKind;
constexpr Mode Now = Mode::Now;
constexpr Mode Task = Mode::Task;

// The order of these names matters as well as their spelling: when a handler is added,
// detail::fits compares them one by one with the names of the handler's enumeration, and
// Registry::add throws if a position differs.
constexpr std::array<std::string_view, 5> kNoiseModes{"off", "standard", "strong", "advanced", "maximum"};
constexpr std::array<std::string_view, 2> kConflictChoices{"this_machine", "cloud"};

// Leaves the record type and the choices empty. The fallback is only stored: when an optional
// argument is absent, take_param gives the handler an empty optional and does not read this text.
// So play_sound called without a volume reaches its handler with no volume, not with 1.
constexpr ArgSpec arg(std::string_view key, ArgKind kind, std::string_view fallback = {}) {
    ArgSpec a;
    a.key = key;
    a.kind = kind;
    a.fallback = fallback;
    return a;
}
// The type name must equal the one the record core holds for the handler's C++ type, or
// Registry::add throws.
constexpr ArgSpec record(std::string_view key, ArgKind kind, std::string_view type) {
    ArgSpec a = arg(key, kind);
    a.type = type;
    return a;
}
// Keeps only a view of the names, so the array passed in must live as long as the table. The
// argument is required, since optional() does not count this kind.
constexpr ArgSpec choice(std::string_view key, std::span<const std::string_view> names) {
    ArgSpec a = arg(key, K::Choice);
    a.choices = names;
    return a;
}

// Copies states and arguments into the fixed slots in the order written, and take_param later
// hands them out by position. Swapping two arguments in a row therefore means swapping the
// handler's parameters too. If both have the same type, as id and name in add_microphone_channel
// do, check_params cannot tell them apart and the values would arrive crossed.
constexpr CommandSpec cmd(std::string_view name, Mode mode, std::initializer_list<StateKind> states,
                          std::initializer_list<ArgSpec> args) {
    CommandSpec c;
    c.name = name;
    c.mode = mode;
    // Checked before the loops, which would otherwise write past the arrays. The table meets both
    // limits exactly: play_sound fills all 7 argument slots and web_preview_play all 3 state
    // slots, so a longer row needs the limit raised first.
    if (states.size() > CommandSpec::kMaxStates || args.size() > CommandSpec::kMaxArgs)
        throw "too many parameters";  // a compile error in a constant expression
    // The count is both the next free slot and the final length, so states() and args() leave out
    // the unused slots.
    for (auto s : states) c.state_slots[c.state_count++] = s;
    for (const auto& a : args) c.arg_slots[c.arg_count++] = a;
    return c;
}

// A task that may wait long: it runs where it cannot hold the workers of the quick commands.
constexpr CommandSpec waits(CommandSpec c) {
    // Dispatcher::invoke reads this flag only for Task rows, so wrapping a Now row would change
    // nothing and its handler would still run on the calling thread.
    c.long_running = true;
    return c;
}

// Names must be unique, since find_command returns the first match and a second row of the same
// name would never be reached. Each name must also be from kMinName to kMaxName bytes long.
// Inserting a row shifts the index of those after it, so take an index from command_index and
// don't write it down as a number.
constexpr CommandSpec kCommands[] = {
    // Application shell: settings, stores, onboarding, privacy, debug, logs, global shortcuts.
    cmd("get_settings", Task, {S::App}, {}),
    cmd("save_settings", Task, {S::App}, {record("settings", K::Record, "AppSettingsDto")}),
    cmd("load_settings", Task, {S::App}, {}),
    cmd("set_input_device", Task, {S::App}, {arg("deviceId", K::OptText)}),
    cmd("set_output_device", Task, {S::App}, {arg("deviceId", K::OptText)}),
    cmd("set_preview_device", Task, {S::App}, {arg("deviceId", K::OptText)}),
    cmd("set_mic_monitoring", Task, {S::App}, {arg("enabled", K::Flag)}),
    cmd("store_get_health", Task, {}, {}),
    cmd("store_reset_damaged", Task, {}, {arg("store", K::Text)}),
    cmd("onboarding_chime_path", Task, {}, {}),
    cmd("acknowledge_welcome", Now, {}, {arg("version", K::U64)}),
    cmd("complete_onboarding", Now, {}, {arg("version", K::U64)}),
    cmd("get_privacy_choices", Now, {}, {}),
    cmd("set_error_reports", Now, {}, {arg("enabled", K::Flag)}),
    cmd("get_install_id", Now, {}, {}),
    cmd("get_sentry_dsn", Now, {}, {}),
    cmd("get_app_environment", Now, {}, {}),
    cmd("get_debug_mode", Now, {}, {}),
    cmd("set_debug_mode", Now, {}, {arg("enabled", K::Flag)}),
    cmd("log_from_webview", Now, {}, {arg("level", K::Text), arg("message", K::Text)}),
    cmd("log_batch_from_webview", Now, {}, {record("entries", K::Records, "WebviewLogEntry")}),
    cmd("get_recent_logs", Now, {}, {}),
    cmd("open_log_dir", Now, {}, {}),
    cmd("register_global_shortcut", Now, {S::Shortcuts}, {arg("soundId", K::Text), arg("shortcut", K::Text)}),
    cmd("unregister_global_shortcut", Now, {S::Shortcuts}, {arg("shortcut", K::Text)}),
    cmd("unregister_all_shortcuts", Now, {S::Shortcuts}, {}),
    cmd("set_global_hotkeys_enabled", Now, {S::Shortcuts}, {arg("enabled", K::Flag)}),
    cmd("get_global_hotkeys_enabled", Now, {S::Shortcuts}, {}),

    // Audio device host.
    waits(cmd("get_audio_devices", Task, {}, {})),
    waits(cmd("get_input_devices", Task, {}, {})),
    waits(cmd("get_virtual_output_devices", Task, {}, {})),
    waits(cmd("get_physical_output_devices", Task, {}, {})),
    waits(cmd("get_virtual_outputs_by_priority", Task, {}, {})),
    waits(cmd("check_virtual_driver", Task, {}, {})),

    // Audio engine and mixer.
    cmd("get_mixer_config", Task, {S::App}, {}),
    cmd("set_master_volume", Task, {S::App}, {arg("volume", K::F32)}),
    cmd("add_microphone_channel", Task, {S::App}, {arg("id", K::Text), arg("name", K::Text)}),
    cmd("add_audio_file_channel", Task, {S::App}, {arg("id", K::Text), arg("name", K::Text)}),
    cmd("remove_channel", Task, {S::App}, {arg("channelId", K::Text)}),
    cmd("set_channel_volume", Task, {S::App}, {arg("channelId", K::Text), arg("volume", K::F32)}),
    cmd("toggle_channel_mute", Task, {S::App}, {arg("channelId", K::Text)}),
    cmd("apply_saved_levels", Task, {S::App}, {}),
    cmd("start_mixing", Task, {S::App}, {}),
    cmd("stop_mixing", Task, {S::App}, {}),
    cmd("is_mixing", Task, {S::App}, {}),
    cmd("get_audio_engine_status", Task, {S::App}, {}),
    cmd("set_spectrum_enabled", Task, {S::App}, {arg("enabled", K::Flag)}),

    // Voice processing.
    cmd("get_noise_suppression", Now, {S::App}, {}),
    waits(cmd("set_noise_suppression", Task, {S::App}, {choice("mode", kNoiseModes)})),
    cmd("get_voice_processing", Now, {S::App}, {}),
    cmd("set_voice_processing", Task, {S::App}, {record("processing", K::Record, "VoiceProcessingDto")}),
    cmd("get_voice_gate", Now, {S::App}, {}),
    cmd("set_voice_gate", Now, {S::App}, {arg("enabled", K::Flag)}),
    waits(cmd("get_noise_benchmarks", Task, {}, {})),

    // Sound library and soundboard.
    waits(cmd("load_sound_file", Task, {}, {arg("path", K::Text)})),
    waits(cmd("load_multiple_sound_files", Task, {}, {arg("paths", K::Texts)})),
    waits(cmd("hash_file", Task, {}, {arg("path", K::Text)})),
    waits(cmd("import_sound_with_hash", Task, {}, {arg("path", K::Text)})),
    waits(cmd("import_multiple_sounds_with_hash", Task, {}, {arg("paths", K::Texts)})),
    waits(cmd("import_and_normalize_sound", Task, {}, {arg("path", K::Text)})),
    cmd("get_sounds_dir", Task, {}, {}),
    waits(cmd("migrate_sound_to_normalized", Task, {}, {arg("originalPath", K::Text), arg("soundId", K::Text)})),
    // Answers true when the sound went to the engine, false when "stop_all_sounds" dropped it.
    cmd("play_sound", Task, {S::App},
        {arg("id", K::Text), arg("path", K::Text), arg("volume", K::OptF32, "1"), arg("speed", K::OptF32, "1"),
         arg("generation", K::OptU64, "0"), arg("trimStart", K::OptF64), arg("trimEnd", K::OptF64)}),
    cmd("preload_sounds", Task, {S::App}, {arg("paths", K::Texts)}),
    cmd("stop_sound", Task, {S::App}, {arg("id", K::Text)}),
    cmd("stop_all_sounds", Task, {S::App}, {}),
    cmd("get_playing_sounds", Task, {S::App}, {}),
    cmd("preview_sound", Task, {S::App},
        {arg("path", K::Text), arg("deviceName", K::Text), arg("padId", K::Text), arg("volume", K::OptF32),
         arg("trimStart", K::OptF64), arg("trimEnd", K::OptF64)}),
    cmd("stop_preview", Task, {S::App}, {}),
    cmd("get_preview_state", Task, {S::App}, {}),
    waits(cmd("get_waveform", Task, {S::App}, {arg("path", K::Text), arg("buckets", K::U32)})),
    cmd("set_mic_volume", Task, {S::App}, {arg("volume", K::F32)}),
    cmd("set_mic_muted", Task, {S::App}, {arg("muted", K::Flag)}),
    cmd("set_soundboard_volume", Task, {S::App}, {arg("volume", K::F32)}),
    cmd("set_monitoring_volume", Task, {S::App}, {arg("volume", K::F32)}),
    cmd("set_playing_sound_volume", Task, {S::App}, {arg("id", K::Text), arg("volume", K::F32)}),
    cmd("save_soundboard", Task, {}, {arg("pads", K::Json)}),
    cmd("load_soundboard", Task, {}, {}),
    cmd("save_folders", Task, {}, {arg("folders", K::Json)}),
    cmd("load_folders", Task, {}, {}),
    cmd("get_images_dir", Task, {}, {}),
    cmd("save_pad_image", Task, {}, {arg("padId", K::Text), arg("imageData", K::Bytes), arg("extension", K::Text)}),
    cmd("read_image_file", Task, {}, {arg("path", K::Text)}),
    cmd("delete_pad_image", Task, {}, {arg("padId", K::Text)}),
    cmd("cleanup_orphaned_images", Task, {}, {}),

    // Tools, drivers and updates.
    waits(cmd("install_binaries", Task, {}, {})),
    cmd("check_binaries_status", Now, {}, {}),
    waits(cmd("check_ytdlp_update", Task, {}, {})),
    waits(cmd("update_ytdlp", Task, {}, {})),
    waits(cmd("check_vb_cable_installed", Task, {}, {})),
    waits(cmd("download_and_install_vb_cable", Task, {}, {})),
    waits(cmd("check_for_update", Task, {}, {})),
    waits(cmd("install_update", Task, {}, {})),

    // Web sound import.
    waits(cmd("youtube_search", Task, {}, {arg("query", K::Text)})),
    waits(cmd("youtube_download", Task, {}, {arg("url", K::Text)})),
    cmd("youtube_cancel", Task, {}, {arg("tempPath", K::Text)}),
    waits(cmd("youtube_trim_and_import", Task, {},
        {arg("tempPath", K::Text), arg("startSeconds", K::F64), arg("endSeconds", K::F64), arg("name", K::Text)})),
    waits(cmd("web_sounds_search", Task, {}, {arg("query", K::Text), arg("source", K::Text), arg("page", K::U32)})),
    waits(cmd("web_preview_prefetch", Task, {S::Resolver}, {arg("videoIds", K::Texts)})),
    cmd("web_preview_prefetch_cancel", Now, {S::Resolver}, {}),
    waits(cmd("web_preview_fetch", Task, {S::Downloads},
        {record("request", K::Record, "WebPreviewRequest"), arg("downloadId", K::OptText)})),
    waits(cmd("web_preview_play", Task, {S::App, S::Downloads, S::Resolver},
        {arg("videoId", K::Text), arg("deviceName", K::Text), arg("padId", K::Text), arg("volume", K::OptF32),
         arg("downloadId", K::Text)})),
    waits(cmd("web_download", Task, {S::Downloads},
        {record("request", K::Record, "WebDownloadRequest"), arg("downloadId", K::OptText)})),
    cmd("web_download_cancel", Now, {S::Downloads}, {arg("downloadId", K::Text)}),
    cmd("web_import_cleanup", Task, {}, {}),
    waits(cmd("web_import_warm_up", Task, {}, {})),

    // Account sign-in.
    waits(cmd("auth_login", Task, {}, {arg("provider", K::Text)})),
    waits(cmd("auth_logout", Task, {}, {})),
    waits(cmd("auth_get_session", Task, {}, {})),
    waits(cmd("auth_refresh_token", Task, {}, {})),

    // Sync commands and profiles.
    cmd("sync_get_state", Task, {S::SyncRuntime}, {}),
    cmd("sync_set_enabled", Task, {S::SyncRuntime}, {arg("enabled", K::Flag)}),
    cmd("sync_now", Task, {S::SyncRuntime}, {}),
    cmd("sync_get_usage", Task, {S::SyncRuntime}, {}),  // the stored usage record, or null
    cmd("sync_get_conflicts", Task, {S::SyncRuntime}, {}),
    cmd("sync_resolve_conflict", Task, {S::SyncRuntime},
        {arg("kind", K::Text), arg("key", K::Text), choice("choice", kConflictChoices)}),
    cmd("sync_resolve_all_conflicts", Task, {S::SyncRuntime}, {choice("choice", kConflictChoices)}),
    cmd("sync_get_sound_statuses", Task, {S::SyncRuntime}, {}),
    cmd("sync_ack_data_reload", Task, {S::SyncRuntime},
        {arg("generation", K::U64), arg("sounds", K::Flag), arg("folders", K::Flag)}),
    cmd("sync_get_data_generation", Task, {S::SyncRuntime}, {}),
    cmd("sync_get_held_deletions", Task, {S::SyncRuntime}, {}),
    cmd("sync_confirm_deletions", Task, {S::SyncRuntime}, {record("deletions", K::Records, "HeldDeletion")}),
    cmd("sync_restore_deletions", Task, {S::SyncRuntime}, {}),
    cmd("sync_list_profiles", Task, {S::SyncRuntime}, {}),
    cmd("sync_default_profile_name", Task, {S::SyncRuntime}, {}),
    cmd("sync_create_profile", Task, {S::SyncRuntime},
        {arg("name", K::OptText), record("copy", K::OptRecord, "ProfileCopy")}),
    cmd("sync_use_profile", Task, {S::SyncRuntime}, {arg("profileId", K::Text)}),
    cmd("sync_rename_profile", Task, {S::SyncRuntime}, {arg("profileId", K::Text), arg("name", K::Text)}),
    cmd("sync_delete_profile", Task, {S::SyncRuntime}, {arg("profileId", K::Text)}),
    cmd("sync_copy_shortcuts", Task, {S::SyncRuntime}, {arg("fromProfileId", K::Text)}),
    cmd("sync_get_removed_shortcuts", Task, {S::SyncRuntime}, {}),
    cmd("sync_dismiss_removed_shortcuts", Task, {S::SyncRuntime}, {}),
    waits(cmd("sync_erase_cloud_data", Task, {S::SyncRuntime}, {})),
    waits(cmd("sync_delete_account", Task, {S::SyncRuntime}, {})),
    cmd("sync_dismiss_erased_elsewhere", Task, {S::SyncRuntime}, {}),
};

// Length of the shortest name in the table, sync_now. find_command refuses shorter names before
// comparing, so a shorter row needs this lowered.
constexpr std::size_t kMinName = 8;
// Length of the longest name, import_multiple_sounds_with_hash. It also sizes the groups below, so
// a longer name would index past their end while the index is built.
constexpr std::size_t kMaxName = 32;

// Indices of the commands by name length.
struct ByLength {
    std::array<std::vector<std::uint16_t>, kMaxName + 1> groups;
    ByLength() {
        // Rows are added in table order, so each group is in table order too. Positions are stored
        // in 16 bits, enough up to 65535.
        for (std::size_t i = 0; i < std::size(kCommands); ++i)
            groups[kCommands[i].name.size()].push_back(static_cast<std::uint16_t>(i));
    }
};

// Built on the first call and shared afterwards. The language runs the initialisation of a local
// static once even when threads arrive together, and nothing writes to the index later, so lookups
// need no lock.
const ByLength& by_length() {
    static const ByLength index;
    return index;
}

}  // namespace

// Gives the word that names the state in the "state not managed for field" text, for example
// registry for StateKind::Shortcuts. A new kind needs its own case, or it would be reported as
// state.
std::string_view state_param_name(StateKind kind) {
    switch (kind) {
        case StateKind::App: return "state";
        case StateKind::Shortcuts: return "registry";
        case StateKind::SyncRuntime: return "runtime";
        case StateKind::Downloads: return "downloads";
        case StateKind::Resolver: return "resolver";
    }
    return "state";
}

std::span<const CommandSpec> catalogue() { return kCommands; }

// For sync_now the size is 8, so only the group of 8-byte names is compared. Sync_Now reaches the
// same group but matches nothing and gives nullptr.
const CommandSpec* find_command(std::string_view name) {
    // Must come first, because the size is used as an array index on the next line. An empty name
    // ends here too.
    if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
    for (std::uint16_t i : by_length().groups[name.size()]) {
        // Within a group both names have the same length, so comparing name.size() bytes reads
        // past neither of them and is enough to settle equality.
        if (std::memcmp(kCommands[i].name.data(), name.data(), name.size()) == 0) return &kCommands[i];
    }
    return nullptr;
}

// The reference must be to a row of the table itself, as find_command and catalogue() give it. A
// copy of a CommandSpec lies outside the array, and the subtraction would have no meaning. The
// result is 0 for get_settings and 1 for save_settings.
std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - kCommands); }

}  // namespace tsn::lib
