/*
 * Turns front-end requests about sounds into work for the audio engine, the decoded-sound cache,
 * the settings and the sounds folder. Handlers are registered by name and answer with a Reply; the
 * longer ones hand over to helpers above them. Playing runs from the cache through the trim window
 * to an engine command, and a generation counter in the shared state lets a stop cancel sounds
 * still being decoded. Level changes go to the live settings, then the engine, then the preview
 * engine if there is one, and last to the settings file. File commands work on paths, several at a
 * time on the blocking pool.
 */
#include "application/sound/commands.hpp"

#include "records/progress.hpp"

#include "application/engine/engine_slot.hpp"
#include "application/settings/commands.hpp"
#include "application/stores/durable_store.hpp"
#include "application/sound/sound_decode.hpp"
#include "application/sound/sound_files.hpp"
#include "application/sound/sound_import.hpp"
#include "application/sound/sound_info.hpp"
#include "application/engine/state.hpp"
#include "application/sync/requests.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/dispatcher.hpp"
#include "platform/store/key_value_store.hpp"
#include "records/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

namespace fs = std::filesystem;

namespace tsn::sound {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::sounds";
// Appears here just in the log line of a migration; the gain applied is the one normalize_to_wav
// reports. 0.708 of full scale is about -3 dB.
constexpr float kTargetPeak = 0.708f;
// Upper limit on how long "get_playing_sounds" holds its caller when the engine does not answer.
constexpr auto kPlayingAnswerWait = std::chrono::seconds(2);

using engine::EngineCommand;
using lib::Call;
using lib::Reply;
using records::FileResult;
using records::ImportedSound;
using records::SoundFileInfo;
using State = lib::State<engine::AppState>;

// Range of the stored levels: 2.7 becomes 2.0 and -0.5 becomes 0. The volume of a single playing
// sound does not pass through here.
float clamp_level(float v) { return std::clamp(v, 0.0f, 2.0f); }

// ---- playback ----

struct PlayRequest {
    std::string id;
    std::string path;
    float volume = 1.0f;
    float speed = 1.0f;
    // The caller's own number, handed on to the engine unchanged. It is not the
    // playback_generation that play_sound compares to notice a stop.
    std::uint64_t generation = 0;
    // An unset trim leaves the choice of that edge to trim_to_frames.
    std::optional<double> trim_start;
    std::optional<double> trim_end;
};

void log_discarded(const std::string& id, std::uint64_t from, std::uint64_t to) {
    TSN_INFO(kTarget, "Sound '{}' discarded: StopAllSounds called during decode (gen {} -> {})", id, from, to);
}

// Decodes on the blocking pool, waits for the samples, turns the trim into frames and sends one
// PlaySound command. The playback generation is compared twice after decoding: once early to skip
// useless work, and once with the engine slot held, which is the check that decides.
Reply play_sound(Call& call, engine::AppState& state, const PlayRequest& request) {
    using Clock = std::chrono::steady_clock;
    // Has to be read before decoding starts. If it is 4 here and a stop moves it to 5 meanwhile,
    // the later comparison sees 5 != 4 and drops the sound; read after decoding, it would already
    // be 5 and the stop would go unnoticed.
    const std::uint64_t started_at = state.playback_generation.load();
    const auto start = Clock::now();

    // Declared outside the try so that it outlives it. Past the catch it holds the job's result,
    // because the catch returns.
    Result<sound::SharedSamples> decoded = Result<sound::SharedSamples>::failure("");
    try {
        auto cache = state.sound_cache;
        // get() blocks this thread until the job ends and rethrows what the job threw, hence the
        // try. Ordinary decoding errors arrive as a failed Result instead.
        decoded =
            call.app().runtime().blocking([cache, path = request.path] { return cache->get_or_decode(path); }).get();
    } catch (const std::exception& e) {
        return lib::fail(std::string("Failed to decode sound: ") + e.what());
    }
    if (!decoded) return lib::fail(decoded.error());
    const sound::SharedSamples samples = std::move(*decoded);
    const double ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    // A stop during decoding is a normal outcome, so the answer is ok(false) and not an error.
    if (const std::uint64_t now = state.playback_generation.load(); now != started_at) {
        log_discarded(request.id, started_at, now);
        return lib::ok(false);
    }

    // Samples are interleaved stereo, so 96000 values are 48000 frames, one second at the playback
    // rate.
    const std::uint64_t frames = samples->size() / 2;
    const sound::TrimWindow range =
        sound::trim_to_frames(request.trim_start, request.trim_end, sound::kPlaybackRate, frames);
    // Logged just when the window is smaller than the whole sound.
    if (range.start_frame > 0 || range.end_frame < frames)
        TSN_INFO(kTarget, "Sound '{}' trimmed to frames {}..{} of {}", request.id, range.start_frame, range.end_frame,
                 frames);

    // The generation is read again with the slot held: "stop_all_sounds" moves it before it takes
    // the slot, so a sound sent here always reaches the engine before that command's stop.
    return engine::with_engine(state, [&](engine::AudioEngineHandle* engine) -> Reply {
        // A missing engine and a stopped one give the caller the same error.
        if (!engine || !engine->is_running()) return lib::fail("The output device is not available");
        if (const std::uint64_t now = state.playback_generation.load(); now != started_at) {
            log_discarded(request.id, started_at, now);
            return lib::ok(false);
        }
        EngineCommand::PlaySound play;
        play.id = request.id;
        // Adds a share and copies no audio. The engine's share keeps the samples alive even if the
        // cache evicts the entry while the sound plays.
        play.samples = samples;
        play.volume = request.volume;
        play.speed = request.speed;
        play.start_frame = range.start_frame;
        play.end_frame = range.end_frame;
        play.start_trimmed = range.start_trimmed;
        play.end_trimmed = range.end_trimmed;
        play.generation = request.generation;
        // send gives back an error text on failure and nothing on success, so a value here means
        // the sound did not go out.
        if (auto err = engine->send(std::move(play))) return lib::fail("Failed to play sound: " + *err);
        TSN_INFO(kTarget, "Playing sound: {} ({} samples, ready in {:.1f} ms, vol: {:.0f}%, speed: {:.2f}x)",
                 request.path, samples->size(), ready_ms, static_cast<double>(request.volume) * 100.0,
                 static_cast<double>(request.speed));
        return lib::ok(true);
    });
}

// ---- levels ----

// Saves the front-end copy of the settings; the error-level line names what was being saved.
std::optional<std::string> save_level(const lib::AppHandle& app, engine::AppState& state, const char* what,
                                      float records::AudioSettings::*field, float v) {
    // Held for the whole save, as the _locked function called next expects, so that two level
    // changes cannot interleave their saves.
    std::lock_guard save(settings::settings_save_lock());
    auto err = settings::save_current_settings_locked(app, state, [field, v](records::AppSettings& s) { s.audio.*field = v; });
    // Stores that are not ready yet still make the save fail for the caller, but are kept out of
    // the error log.
    if (err && *err != stores::kStoresNotReady) TSN_ERROR(kTarget, "Failed to save {}: {}", what, *err);
    return err;
}

// Last step of a level change. The sync request and the success line come after the save, so a
// failed save triggers neither; the level itself has already reached the engine by then.
Reply saved_level(const lib::AppHandle& app, engine::AppState& state, const char* what, const char* saved,
                  float records::AudioSettings::*field, float v) {
    if (auto err = save_level(app, state, what, field, v)) return lib::fail(*err);
    sync::request_sync_soon();
    TSN_INFO(kTarget, "{}: {}", saved, v);
    return lib::ok();
}

// Runs `f` inside the preview slot's `with`, and does nothing when no preview engine exists.
// Callers therefore need no check of their own, and `f` should stay short.
template <class F>
void with_preview(engine::AppState& state, F&& f) {
    state.preview_engine.with([&](std::optional<engine::PreviewEngine>& preview) {
        if (preview) f(*preview);
    });
}

// A level that the engine, the preview engine and the settings file all keep.
struct SharedLevel {
    // A pointer to member, so that one function can write the same field in the live settings and
    // in the saved copy.
    float records::AudioSettings::*field;
    // A plain function pointer, which is why the two small make_ functions below exist: they wrap
    // the different command types in one signature.
    EngineCommand (*command)(float);
    void (engine::PreviewVolumes::*preview)(float);
    const char* what;   // "soundboard volume": "Failed to set soundboard volume: ", ...
    const char* saved;  // the log line of a successful save
};

EngineCommand make_soundboard_command(float v) { return EngineCommand::SetSoundboardVolume{v}; }
EngineCommand make_monitoring_command(float v) { return EngineCommand::SetMonitoringVolume{v}; }

// Clamps once and gives the same value to the four places that keep it. The order matters on
// failure: an engine error returns before the preview engine and the file are touched, while the
// live settings already hold the new level.
Reply set_shared_level(Call& call, engine::AppState& state, float volume, const SharedLevel& level) {
    const float v = clamp_level(volume);
    state.settings.write([&](records::AppSettings& s) { s.audio.*level.field = v; });
    if (auto err = engine::send_to_engine(state, level.command(v)))
        return lib::fail(std::string("Failed to set ") + level.what + ": " + *err);
    with_preview(state, [&](engine::PreviewEngine& p) { (p.volumes().*level.preview)(v); });
    return saved_level(call.app(), state, level.what, level.saved, level.field, v);
}

// ---- sound files ----

Result<fs::path> sounds_dir() {
    // Just builds the path. The folder may not exist yet, so callers that need it on disk create
    // it themselves.
    auto dir = paths::app_data_dir();
    if (!dir)
        return Result<fs::path>::failure(std::string("Failed to get app data dir: ") + platform::kNoAppDataFolder);
    return *dir / "sounds";
}

// Runs `f` for every path on the blocking pool at once; one item per path, in order.
template <class T, class F>
std::vector<FileResult<T>> for_each_file(const lib::AppHandle& app, const std::vector<std::string>& paths, F f) {
    std::vector<std::future<Result<T>>> jobs;
    jobs.reserve(paths.size());
    // The job takes its own copies of `f` and the path, so it depends on nothing in this loop.
    // Queuing the whole list before the first get() is what lets the files run side by side.
    for (const auto& path : paths) jobs.push_back(app.runtime().blocking([f, path] { return f(path); }));
    std::vector<FileResult<T>> out;
    out.reserve(paths.size());
    for (auto& job : jobs) {
        // Caught per item: an exception in one job becomes that file's error entry, and the
        // results of the other files are still returned.
        try {
            auto r = job.get();
            out.push_back(r ? FileResult<T>::ok(std::move(*r)) : FileResult<T>::err(r.error()));
        } catch (const std::exception& e) {
            out.push_back(FileResult<T>::err(std::string("Decoding task failed: ") + e.what()));
        }
    }
    return out;
}

template <class T>
Reply answer(const Result<T>& r) {
    return r ? lib::ok(*r) : lib::fail(r.error());
}

// Whether the file information can be read (links followed).
bool has_metadata(const fs::path& path) {
    // The error_code form keeps a missing file or a broken link from throwing; for those the
    // answer is simply false.
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// Gives back the path of a WAV in the sounds folder for the sound, converting at most once. The
// checks run from cheapest to dearest, and the first that settles the matter returns.
Reply migrate_sound_to_normalized(const std::string& original, const std::string& sound_id) {
    auto dir = sounds_dir();
    if (!dir) return lib::fail(dir.error());
    // Compares the parent path as text, without resolving links or "..". A file that sits directly
    // in the folder is returned unchanged.
    if (fs::path(original).parent_path() == *dir) {
        TSN_DEBUG(kTarget, "Sound {} already in sounds directory", sound_id);
        return lib::ok(original);
    }
    // The id becomes a file name below. With a separator in it, "a/b" would put the target in a
    // subfolder instead of directly in the sounds folder.
    if (sound_id.find_first_of("/\\:") != std::string::npos)
        return lib::fail("The sound id must not hold \"/\", \"\\\" or \":\"");
    const fs::path target = *dir / (sound_id + ".wav");
    // Tested before the original, so that repeating a migration still succeeds after the original
    // has been deleted. An existing target is returned without being converted again.
    if (has_metadata(target)) {
        TSN_DEBUG(kTarget, "Sound {} already normalized", sound_id);
        return lib::ok(sound::path_text(target));
    }
    if (!has_metadata(original)) return lib::fail("Original file not found: " + original);
    std::error_code ec;
    // A folder that already exists is not an error here, so `ec` reports just real failures.
    fs::create_directories(*dir, ec);
    if (ec) return lib::fail("Failed to create sounds directory: " + ec.message());
    auto normalized = sound::normalize_to_wav(original, target);
    if (!normalized) return lib::fail(normalized.error());
    TSN_INFO(kTarget, "Migrated sound {}: {} (peak {:.3f} -> {:.3f}, gain {:.2f}x)", sound_id, original,
             normalized->peak, kTargetPeak, normalized->gain);
    return lib::ok(sound::path_text(target));
}

}  // namespace

Result<ImportedSound> run_import_normalized(const lib::AppHandle& app, const std::string& path) {
    auto dir = sounds_dir();
    if (!dir) return Result<ImportedSound>::failure(dir.error());
    lib::Emitter& emitter = app.emitter();
    // The callback refers to the emitter and the path by reference. That holds because `progress`
    // is a local that ends with this call, before either of them goes away.
    sound::ImportProgress progress([&emitter, &path](int percent) {
        lib::emit_value(emitter, "import-progress", records::ImportProgressEvent{path, percent});
    });
    return sound::import_normalized_sound(path, *dir, &progress);
}

void register_sound_commands(lib::Registry& r) {
    r.add("play_sound",
          [](Call& call, State state, std::string id, std::string path, std::optional<float> volume,
             std::optional<float> speed, std::optional<std::uint64_t> generation, std::optional<double> trim_start,
             std::optional<double> trim_end) -> Reply {
              // Left-out values mean full volume (1.0), normal speed (1.0) and generation 0; a
              // missing trim stays unset.
              return play_sound(call, *state,
                                PlayRequest{std::move(id), std::move(path), volume.value_or(1.0f), speed.value_or(1.0f),
                                            generation.value_or(0), trim_start, trim_end});
          });
    r.add("preload_sounds", [](Call&, State state, std::vector<std::string> paths) -> Reply {
        // Preloading is optional: without a preloader the command still answers ok, and the sounds
        // are decoded when they are first played.
        if (state->preloader) state->preloader->send(std::vector<fs::path>(paths.begin(), paths.end()));
        return lib::ok();
    });
    r.add("stop_sound", [](Call&, State state, std::string id) -> Reply {
        if (auto err = engine::send_to_engine(*state, EngineCommand::StopSound{std::move(id)}))
            return lib::fail("Failed to stop sound: " + *err);
        return lib::ok();
    });
    r.add("get_playing_sounds", [](Call&, State state) -> Reply {
        using List = std::vector<records::PlayingSound>;
        // Carries the receiver out of the engine callback. Waiting inside it would keep the slot
        // for up to two seconds and hold up other commands that need it.
        std::optional<engine::ReplyReceiver<List>> waiting;
        engine::with_engine(*state, [&](engine::AudioEngineHandle* engine) {
            if (!engine) return;
            auto [reply, receiver] = engine::make_reply<List>();
            if (!engine::send_on(engine, EngineCommand::ListPlaying{std::move(reply)})) waiting.emplace(std::move(receiver));
        });
        // No engine, or one that did not take the command, means nothing is playing, so the answer
        // is an empty list and not an error.
        if (!waiting) return lib::ok(List{});
        auto got = waiting->wait_for(kPlayingAnswerWait);
        // A wait that ends without a list, such as a timeout, falls through to the error below.
        if (auto* list = std::get_if<List>(&got)) return lib::ok(*list);
        return lib::fail("The audio engine did not say what is playing");
    });
    r.add("stop_all_sounds", [](Call&, State state) -> Reply {
        // Must precede the send. A play that took the slot earlier is ended by the stop command
        // that follows; one that takes it later sees the new number and gives up. fetch_add
        // returns the old value, hence the + 1 for the log.
        const std::uint64_t generation = state->playback_generation.fetch_add(1) + 1;
        TSN_DEBUG(kTarget, "StopAllSounds: generation incremented to {}", generation);
        if (auto err = engine::send_to_engine(*state, EngineCommand::StopAllSounds{}))
            return lib::fail("Failed to stop all sounds: " + *err);
        return lib::ok();
    });

    r.add("set_mic_volume", [](Call& call, State state, float volume) -> Reply {
        const float v = clamp_level(volume);
        state->settings.write([v](records::AppSettings& s) { s.audio.mic_volume = v; });
        // Sending and saving both happen inside the callback, so the settings save lock is taken
        // while the engine slot is held. Code that takes both must keep this order, slot first, or
        // the two could deadlock.
        return engine::with_engine(*state, [&](engine::AudioEngineHandle* engine) -> Reply {
            if (auto err = engine::send_on(engine, EngineCommand::SetMicVolume{v}))
                return lib::fail("Failed to set mic volume: " + *err);
            return saved_level(call.app(), *state, "mic volume", "Mic volume saved", &records::AudioSettings::mic_volume, v);
        });
    });
    r.add("set_mic_muted", [](Call&, State state, bool muted) -> Reply {
        // Goes to the engine alone: unlike the volumes, the mute state is not written to the
        // settings here.
        if (auto err = engine::send_to_engine(*state, EngineCommand::SetMicMuted{muted}))
            return lib::fail("Failed to set mic muted: " + *err);
        return lib::ok();
    });
    r.add("set_soundboard_volume", [](Call& call, State state, float volume) -> Reply {
        return set_shared_level(
            call, *state, volume,
            SharedLevel{&records::AudioSettings::soundboard_volume, &make_soundboard_command,
                        &engine::PreviewVolumes::set_soundboard_volume, "soundboard volume", "Soundboard volume saved"});
    });
    r.add("set_monitoring_volume", [](Call& call, State state, float volume) -> Reply {
        return set_shared_level(
            call, *state, volume,
            SharedLevel{&records::AudioSettings::monitoring_volume, &make_monitoring_command,
                        &engine::PreviewVolumes::set_monitoring_volume, "monitoring volume", "Monitoring volume saved"});
    });
    r.add("set_playing_sound_volume", [](Call&, State state, std::string id, float volume) -> Reply {
        with_preview(*state, [&](engine::PreviewEngine& p) {
            // The preview changes just when it is playing this very id. The engine gets the
            // command in either case, since the same sound may be playing there too.
            if (p.current_pad() == id) p.volumes().set_preview_volume(volume);
        });
        if (auto err = engine::send_to_engine(*state, EngineCommand::SetSoundVolume{id, volume}))
            return lib::fail("Failed to change the volume of the sound: " + *err);
        return lib::ok();
    });

    r.add("load_sound_file",
          [](Call&, std::string path) -> Reply { return answer(sound::load_sound_file_internal(path)); });
    r.add("load_multiple_sound_files", [](Call& call, std::vector<std::string> paths) -> Reply {
        return lib::ok(for_each_file<SoundFileInfo>(call.app(), paths, &sound::load_sound_file_internal));
    });
    r.add("hash_file", [](Call&, std::string path) -> Reply {
        // Reads the whole file into memory and hashes its raw bytes, so two encodings of the same
        // audio give different hashes.
        auto bytes = sound::read_file_bytes(path);
        if (!bytes) return lib::fail("Failed to read file: " + bytes.error());
        return lib::ok(sound::sha256_hex(*bytes));
    });
    r.add("import_sound_with_hash",
          [](Call&, std::string path) -> Reply { return answer(sound::import_sound_with_hash_internal(path)); });
    r.add("import_multiple_sounds_with_hash", [](Call& call, std::vector<std::string> paths) -> Reply {
        return lib::ok(for_each_file<ImportedSound>(call.app(), paths, &sound::import_sound_with_hash_internal));
    });
    r.add("import_and_normalize_sound",
          [](Call& call, std::string path) -> Reply { return answer(run_import_normalized(call.app(), path)); });
    r.add("get_sounds_dir", [](Call&) -> Reply {
        auto dir = sounds_dir();
        if (!dir) return lib::fail(dir.error());
        std::error_code ec;
        // Created on request, so the path handed to the caller exists when the answer is ok.
        fs::create_directories(*dir, ec);
        if (ec) return lib::fail("Failed to create sounds directory: " + ec.message());
        return lib::ok(sound::path_text(*dir));
    });
    r.add("migrate_sound_to_normalized", [](Call&, std::string original, std::string sound_id) -> Reply {
        return migrate_sound_to_normalized(original, sound_id);
    });
}

}  // namespace tsn::sound
