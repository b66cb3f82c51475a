#pragma once
// The application's self-update: reads the update manifest from the update endpoint, offers a
// release newer than the running one, downloads it, checks its minisign signature against the
// configured public key, and puts it in place of the program; `restart_application` then runs
// the new program in place of this process.
//
// The update manifest (JSON):
//   {"version": "26.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of a .minisig file>"}}}

#include "records/codec.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tsn::updates {

// How the program came to be where it runs, which decides how it is updated.
struct Installation {
    enum class Kind {
        SelfContained,   // a folder of its own: an update replaces the program
        PackageManager,  // a file of an installed package: the package manager updates it
        BuildTree,       // a build folder: building updates it
    };
    Kind kind = Kind::SelfContained;
    std::string package;  // the package that holds the program (PackageManager)
};

// The file the build writes beside the program in its build folder.
inline constexpr const char* kBuildTreeMarker = "tessarindo.build-tree";

// A program with the build's marker beside it runs from a build folder; one that dpkg-query finds
// in an installed package was installed by the package manager. `dpkg_admin` names another dpkg
// database than the system's.
Installation installation_of(const std::filesystem::path& program, const std::filesystem::path& dpkg_admin = {});

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;           // Base64 of a minisign public-key file
    std::string current_version;  // the application version the offers are compared with
    std::filesystem::path install_path;  // the program file that an update replaces
    Installation installation;           // of install_path
    std::uint64_t max_download_bytes = 536870912;        // an update larger than this is refused
    std::chrono::seconds stall_timeout{60};               // a download that moves nothing this long fails
};

// The compiled-in settings; TSN_UPDATE_ENDPOINT, TSN_UPDATER_PUBKEY and TSN_UPDATE_INSTALL_PATH
// override them where test overrides are honoured (infrastructure/overrides/overrides.hpp).
UpdaterSettings updater_settings();
// Its `install_path` alone, which asks nothing of the package manager.
std::filesystem::path update_install_path();

struct UpdaterError {
    std::string display;
    std::string debug;
};

struct UpdateOffer {
    std::string version;
    std::optional<std::string> body;
    std::string url;
    std::string signature;  // Base64 of the .minisig file
};

// True when `a` is a newer semantic version than `b` (pre-release parts ignored beyond order).
bool is_newer_version(std::string_view a, std::string_view b);

// Checks minisign `signature_file` text of `data` against the public-key file text `pubkey_file`;
// nothing when it verifies, else why not.
std::optional<std::string> verify_minisign(const std::vector<std::uint8_t>& data, std::string_view signature_file,
                                           std::string_view pubkey_file);

class Updater {
public:
    static std::variant<Updater, UpdaterError> create(UpdaterSettings settings);

    // An offer, nothing when none, or the error. A program of the package manager takes an offer
    // without a download for this platform: the package manager brings it.
    std::variant<std::optional<UpdateOffer>, UpdaterError> check() const;

    using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
    using OnDone = std::function<void()>;
    // Refuses at once, with a sentence saying so, when the program's folder is not writable.
    // Downloads the offer (at most `max_download_bytes`) into a file beside the program, checks
    // its signature and renames it over the program; the program it replaces stays beside it as
    // `previous_program_path` until `forget_previous_program` (the new program's start) or
    // `roll_back_update` (the new program did not start).
    std::optional<UpdaterError> download_and_install(const UpdateOffer& offer, const OnChunk& on_chunk,
                                                     const OnDone& on_done) const;

private:
    explicit Updater(UpdaterSettings settings, std::string pubkey_file)
        : settings_(std::move(settings)), pubkey_file_(std::move(pubkey_file)) {}
    UpdaterSettings settings_;
    std::string pubkey_file_;
};

// Runs the installed program in place of this process with the same arguments. Returns only
// when that fails.
void restart_application(const std::filesystem::path& program);

// "<program>.old": the program an installed update replaced.
std::filesystem::path previous_program_path(const std::filesystem::path& program);
// Puts the replaced program back; why not, when it cannot.
std::optional<std::string> roll_back_update(const std::filesystem::path& program);
// Removes the replaced program once the new one runs.
void forget_previous_program(const std::filesystem::path& program);

}  // namespace tsn::updates
