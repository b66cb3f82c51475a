/*
 * Implements the commands behind the first-run screens and the debug and privacy settings. The
 * settings live in two key-value files, debug.json and install.json, which are opened anew for
 * each operation. Setters return an error text, or nothing on success, and save before they change
 * the running log flag or notify listeners, so a failed save changes neither. The welcome chime is
 * synthesized on first request, written to a temporary file and renamed into place.
 * register_onboarding_commands() binds all this to command names and turns the error texts into
 * replies.
 */
#include "application/onboarding/commands.hpp"

#include "application/stores/durable_store.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/dispatcher.hpp"
#include "platform/store/key_value_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tsn::onboarding {

namespace {

constexpr const char* kDebugTarget = "tessarindo_lib::application::commands::debug";
constexpr const char* kShellTarget = "tessarindo_lib";

constexpr int kRate = 48000;
// 1.2 s at 48000 Hz, counted in frames of one moment each, before the signal is doubled to stereo.
constexpr int kFrames = 57600;

// Appends the sum of three overlapping notes, about 523, 659 and 784 Hz, which start 0.12 s apart.
// Time comes from the absolute index, so a range produced in pieces would match one produced
// whole.
void chime_note(int from, int to, std::vector<float>& out) {
    struct Note { float start; float omega; };
    static constexpr Note notes[] = {{0.0f, 3287.6768f}, {0.12f, 4142.19f}, {0.24f, 4925.9546f}};
    for (int n = from; n < to; ++n) {
        const float t = static_cast<float>(n) / static_cast<float>(kRate);
        float sum = 0.0f;
        for (const auto& note : notes) {
            const float u = t - note.start;
            if (u < 0.0f) continue;
            // Each note rises linearly over 5 ms, or 240 samples, which avoids a click at its
            // start, while the exponential makes it die away.
            sum += std::sin(note.omega * u) * (std::exp(-4.5f * u) * std::min(u / 0.005f, 1.0f));
        }
        out.push_back(sum);
    }
}

// Writes the low byte first, as WAV requires: 48000 in four bytes is 80 BB 00 00 in hexadecimal.
// At most four bytes may be asked for, since a shift by 32 is undefined.
void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Together with the process id, this gives each temporary file its own name, within one process
// and between processes running at once.
std::atomic<unsigned> g_part_counter{0};

}  // namespace

std::vector<float> synthesize_chime() {
    std::vector<float> x;
    x.reserve(kFrames);
    chime_note(0, kFrames, x);
    float peak = 0.0f;
    for (float v : x)
        if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    // Scales the loudest sample to half of full scale; a silent signal gets gain 0 instead of a
    // division by zero.
    const float gain = peak > 0.0f ? 0.5f / peak : 0.0f;
    std::vector<float> out;
    out.reserve(x.size() * 2);
    for (float v : x) {
        out.push_back(v * gain);
        out.push_back(v * gain);
    }
    const std::size_t frames = out.size() / 2;
    // The last 480 frames, 10 ms, are faded, because the notes have not fully died away when the
    // chime is cut at 1.2 s.
    const std::size_t fade = std::min<std::size_t>(480, frames);
    for (std::size_t j = 0; j < fade; ++j) {
        // Runs from 480/481 down to 1/481, and both channels of a frame get the same factor.
        const float k = static_cast<float>(fade - j) / static_cast<float>(fade + 1);
        const std::size_t f = frames - fade + j;
        out[2 * f] *= k;
        out[2 * f + 1] *= k;
    }
    return out;
}

// Expects interleaved stereo at kRate, since the header states that whatever the samples are.
// Nothing returned means success.
std::optional<std::string> encode_chime_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    // Two bytes per sample: 57600 stereo frames are 115200 samples, so 230400 bytes of data after
    // the 44-byte header.
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string bytes;
    bytes.reserve(44 + data_bytes);
    bytes += "RIFF";
    // The RIFF size leaves out its own tag and length field, 8 of the 44 header bytes, hence 36.
    put_le(bytes, 36 + data_bytes, 4);
    bytes += "WAVEfmt ";
    put_le(bytes, 16, 4);
    put_le(bytes, 1, 2);              // PCM
    put_le(bytes, 2, 2);              // channels
    put_le(bytes, kRate, 4);
    put_le(bytes, kRate * 2 * 2, 4);  // bytes per second
    put_le(bytes, 4, 2);              // block align
    put_le(bytes, 16, 2);             // bits per sample
    bytes += "data";
    put_le(bytes, data_bytes, 4);
    for (float s : samples) {
        const float c = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
        // lround() rounds halves away from zero, so a sample of 0.5 becomes 16383.5 and is stored
        // as 16384.
        const long r = std::clamp(std::lround(c), -32768L, 32767L);
        // Going through int16 and the mask keeps the two's complement form: -1 is written as FF
        // FF.
        put_le(bytes, static_cast<std::uint32_t>(static_cast<std::int16_t>(r)) & 0xFFFF, 2);
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return "Failed to create " + path.string() + ": " + std::strerror(errno);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed here so that an error from buffered data shows in the check below; left to the
    // destructor, it would go unnoticed and a short file could be renamed into place.
    f.flush();
    if (!f) return "Failed to write " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

records::Result<std::filesystem::path> write_onboarding_chime(const std::filesystem::path& folder) {
    using R = records::Result<std::filesystem::path>;
    const auto target = folder / kChimeFileName;
    std::error_code ec;
    // An existing file is returned as it is, without a look at its content, so a changed chime
    // needs a new file name to reach installs that already have one.
    if (std::filesystem::exists(target, ec)) return target;
    std::filesystem::create_directories(folder, ec);
    if (ec) return R::failure(ec.message());
    const auto part = folder / (std::string(kChimeFileName) + "." + std::to_string(getpid()) + "." +
                                std::to_string(g_part_counter.fetch_add(1)) + ".part");
    if (auto err = encode_chime_wav(part, synthesize_chime())) {
        std::filesystem::remove(part, ec);
        return R::failure(*err);
    }
    // The part file lies in the same folder, so the rename stays on one file system and the target
    // name appears with complete content. Two callers racing here each move their own finished
    // file.
    std::filesystem::rename(part, target, ec);
    if (ec) {
        // Copied first, because the remove() below overwrites ec.
        const std::string message = ec.message();
        std::filesystem::remove(part, ec);
        return R::failure(message);
    }
    return target;
}

// ---- debug mode and the install record ----

namespace {

// A value of another type counts as absent, so callers fall back to their default.
std::optional<bool> stored_bool(platform::KeyValueStore& store, const char* key) {
    auto v = store.get(key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

std::optional<std::uint64_t> stored_unsigned(platform::KeyValueStore& store, const char* key) {
    auto v = store.get(key);
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    // Catches unsigned values above 9223372036854775807, whose signed reading in the test above
    // comes out negative. Negative numbers and fractions give none.
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    return std::nullopt;
}

bool debug_from_environment() {
    const char* v = std::getenv("DEBUG_MODE");
    if (!v) return false;
    std::string s(v);
    if (s == "1") return true;
    // The lambda takes unsigned char because tolower() is undefined for negative char values,
    // which bytes outside ASCII can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "true";
}

// Sets one key of a key-value file and saves it; the store's error text on failure.
std::optional<std::string> store_value(const char* file, const char* key, json::Value value) {
    auto store = platform::KeyValueStore::open(file);
    if (!store) return store.error();
    return (*store)->set_and_save(key, std::move(value));
}

}  // namespace

std::optional<bool> stored_debug_mode() {
    if (auto store = platform::KeyValueStore::open("debug.json")) return stored_bool(**store, "debug_mode");
    return std::nullopt;
}

// The environment is a default for when no choice is stored: a stored false wins over
// DEBUG_MODE=1.
bool get_debug_mode() { return stored_debug_mode().value_or(debug_from_environment()); }

// The emitter may be null, in which case the setting is saved and applied without an event.
std::optional<std::string> set_debug_mode(bool enabled, lib::Emitter* emitter) {
    if (auto err = store_value("debug.json", "debug_mode", enabled)) return err;
    log::DEBUG_MODE_ENABLED = enabled;
    if (emitter) emitter->emit("debug-mode-changed", enabled ? "true" : "false");
    TSN_INFO_F(kDebugTarget, (log::Fields{{"enabled", enabled}}), "Debug mode toggled");
    return std::nullopt;
}

std::optional<std::string> set_error_reports(bool enabled, lib::Emitter* emitter) {
    if (auto err = store_value("install.json", "error_reports", enabled)) return err;
    log::ERROR_REPORTS_ENABLED = enabled;
    if (emitter) emitter->emit("error-reports-changed", enabled ? "true" : "false");
    return std::nullopt;
}

std::optional<std::string> acknowledge_welcome(std::uint64_t version) { return store_value("install.json", "welcome_version", version); }
std::optional<std::string> complete_onboarding(std::uint64_t version) {
    return store_value("install.json", "onboarding_version", version);
}

// Returns the stored id, or makes one and stores it; none is returned when install.json cannot be
// opened. An empty or non-string value counts as missing and is replaced.
std::optional<std::string> get_install_id() {
    auto store = platform::KeyValueStore::open("install.json");
    if (!store) return std::nullopt;
    auto& s = **store;
    if (auto v = s.get("install_id"); v && v->is_string() && !v->get<std::string>().empty())
        return v->get<std::string>();
    std::random_device rd;
    std::uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t r = rd();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    // Sets the version and variant bits of a random (version 4) UUID: a byte of A7 becomes 47
    // here, and FF becomes BF in the next line.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    // 32 hexadecimal digits, 4 dashes and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    s.set_and_save("install_id", std::string(text));  // a failed save still answers the new id
    return std::string(text);
}

// Not a pure read: when no onboarding version is stored, the first call decides one and saves it.
// If install.json cannot be opened, it still answers, with defaults and a version decided for this
// call.
PrivacyChoices get_privacy_choices(const LibraryProbe& library_has_content) {
    PrivacyChoices out;
    auto opened = platform::KeyValueStore::open("install.json");
    std::shared_ptr<platform::KeyValueStore> store;
    if (opened) store = *opened;
    else TSN_WARN_F(kDebugTarget, (log::Fields{{"error", opened.error()}}), "Failed to open install.json");

    if (store) out.welcome_version = stored_unsigned(*store, "welcome_version").value_or(0);
    if (auto v = store ? stored_unsigned(*store, "onboarding_version") : std::nullopt) {
        out.onboarding_version = *v;
    } else {
        // Someone who has seen the welcome screen or already has library content counts as
        // onboarded at version 1, anyone else as 0. The probe is called just when the welcome
        // version is 0, so the library is not read needlessly.
        const std::uint64_t version =
            (out.welcome_version != 0 || (library_has_content && library_has_content())) ? 1 : 0;
        out.onboarding_version = version;
        if (store) {
            // Saving fixes the decision: a new user stored as 0 stays at 0 after adding a first
            // sound, where deciding again would give 1. After a failed save, the next call decides
            // afresh.
            if (auto err = store->set_and_save("onboarding_version", version))
                TSN_WARN_F(kDebugTarget, (log::Fields{{"error", *err}, {"version", version}}),
                           "Failed to save the onboarding version");
        } else {
            TSN_WARN_F(kDebugTarget, (log::Fields{{"version", version}}),
                       "Onboarding version not saved: install.json could not be opened");
        }
    }
    if (store) out.error_reports = stored_bool(*store, "error_reports");
    return out;
}

void toggle_debug_from_menu(lib::Emitter* emitter) {
    // Starts from the effective mode, environment included: with DEBUG_MODE=1 and nothing stored,
    // the first toggle stores false.
    const bool next = !get_debug_mode();
    if (auto err = set_debug_mode(next, emitter)) {
        TSN_ERROR_F(kShellTarget, (log::Fields{{"error", *err}}), "Failed to toggle debug mode");
        return;
    }
    TSN_INFO_F(kShellTarget, (log::Fields{{"enabled", next}}), "Debug mode toggled via menu");
}

// Answers true whenever it cannot tell, as with no registry or an unreadable key, so that an
// existing user is not taken for a new one.
bool library_has_content(const lib::ManagedStates& states) {
    auto registry = states.get<stores::StoreRegistry>();
    if (!registry) return true;
    auto store = stores::get_store(*registry, "soundboard.json");
    auto pads = stores::read_store_key(*store, "pads");
    auto folders = stores::read_store_key(*store, "folders");
    if (!pads || !folders) return true;  // damaged
    // Missing, null and empty lists count as no content. The flag selects the pads layout, where
    // an object keeps its entries under "sounds"; other unexpected shapes count as content.
    auto present = [](const std::optional<json::Value>& v, bool nested_sounds) {
        if (!v || v->is_null()) return false;
        if (v->is_array()) return !v->empty();
        if (!nested_sounds) return true;  // not a list of folders
        if (!v->is_object()) return true;  // not migrated yet
        auto it = v->find("sounds");
        if (it == v->end() || it->is_null()) return false;
        // An empty "sounds" object means no pads, while a value of any other type counts as
        // content, even an empty array.
        return !it->is_object() || !it->empty();
    };
    return present(*pads, true) || present(*folders, false);
}

void register_onboarding_commands(lib::Registry& r) {
    using lib::Call;
    using lib::Reply;
    // Captured by copy in the handlers below, since they outlive this function.
    auto answer = [](const std::optional<std::string>& err) { return err ? lib::fail(*err) : lib::ok(); };
    r.add("onboarding_chime_path", [](Call& call) -> Reply {
        auto folder = paths::local_data_dir();
        if (!folder) return lib::fail("the local data folder is unknown (HOME is not set)");
        // Synthesis and file writing run as a blocking task of the runtime while this handler
        // waits for the result; the folder is copied into the task.
        auto written = call.app().runtime().blocking([f = *folder] { return write_onboarding_chime(f); }).get();
        if (!written) return lib::fail(written.error());
        return lib::ok(written->string());
    });
    r.add("get_debug_mode", [](Call&) -> Reply { return lib::ok(get_debug_mode()); });
    r.add("set_debug_mode", [answer](Call& call, bool enabled) -> Reply {
        return answer(set_debug_mode(enabled, &call.app().emitter()));
    });
    r.add("set_error_reports", [answer](Call& call, bool enabled) -> Reply {
        return answer(set_error_reports(enabled, &call.app().emitter()));
    });
    r.add("acknowledge_welcome",
          [answer](Call&, std::uint64_t version) -> Reply { return answer(acknowledge_welcome(version)); });
    r.add("complete_onboarding",
          [answer](Call&, std::uint64_t version) -> Reply { return answer(complete_onboarding(version)); });
    r.add("get_privacy_choices", [](Call& call) -> Reply {
        const auto& states = call.app().states();
        // The probe refers to the application's states and is used within this call, so the
        // reference does not outlive them.
        return lib::ok(get_privacy_choices([&states] { return library_has_content(states); }));
    });
    r.add("get_install_id", [](Call&) -> Reply { return lib::ok(get_install_id()); });
}

}  // namespace tsn::onboarding
