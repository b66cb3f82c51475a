/*
 * Finds, verifies and installs a newer program, and can start it or undo the swap. Updater::create
 * decodes the public key, check reads the manifest and turns it into an offer, and
 * download_and_install fetches that offer into a hidden file beside the program, verifies it and
 * renames it into place. The replaced program stays under the ".old" name, which links the later
 * steps: after an install, either roll_back_update consumes that file or forget_previous_program
 * deletes it. Failures travel back as values, with one text to display and one for debugging. Both
 * the installation kind and the offer are worked out from UpdaterSettings, so the settings must
 * describe the program that is to be replaced.
 */
#include "application/updates/app_updater.hpp"

#include "application/tools/http.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "platform/process/child_process.hpp"
#include "lib/app_context.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace tsn::updates {

namespace {

// The key looked up under "platforms" in the manifest; an entry published under another name is
// not found.
constexpr const char* kPlatformKey = "linux-x86_64";

// Decodes standard padded Base64, skipping line breaks, spaces and tabs. Empty text gives an empty
// vector, while a character outside the alphabet gives nothing, so callers must still check the
// decoded length.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    if (text.empty()) return std::vector<std::uint8_t>{};  // the decoder takes no null buffer
    // Decoding shrinks the data (4 characters become at most 3 bytes), so the text's own length is
    // always room enough; the resize below cuts the rest.
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n \t", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// Splits into views of the caller's text, which must outlive the result. A final line break adds
// no empty line, and one CR before the break is dropped: "a\r\nb\n" gives "a" and "b". The
// minisign checks depend on this, since they address lines by index and sign the comment without
// its line end.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// A decoded minisign key: the id only tells which key made a signature, while the key bytes do the
// verifying.
struct PublicKey {
    std::uint8_t id[8];
    std::uint8_t key[crypto_sign_PUBLICKEYBYTES];
};

// Takes the text of a public-key file, whose first line is a comment and whose second is Base64.
// That line must decode to 42 bytes: 2 for the algorithm "Ed", 8 for the key id and 32 for the
// Ed25519 key, hence the offsets 2 and 10 below.
std::optional<PublicKey> parse_public_key(std::string_view file) {
    const auto lines = lines_of(file);
    if (lines.size() < 2) return std::nullopt;
    const auto raw = from_base64(lines[1]);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    PublicKey k;
    std::memcpy(k.id, raw->data() + 2, 8);
    std::memcpy(k.key, raw->data() + 10, 32);
    return k;
}

// Three numeric parts compared in order, then the pre-release text, which is empty for a full
// release.
struct Version {
    std::uint64_t part[3] = {0, 0, 0};
    std::string pre;
};

std::optional<Version> parse_version(std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // Build metadata goes first, so that a dash inside it is not taken for the start of a
    // pre-release part.
    if (const auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    Version out;
    if (const auto dash = v.find('-'); dash != std::string_view::npos) {
        out.pre = std::string(v.substr(dash + 1));
        v = v.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
        const auto dot = v.find('.');
        const std::string_view piece = i < 2 ? v.substr(0, dot) : v;
        if (piece.empty() || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : piece) {
            // Keeps the next step from overflowing: with n at most (UINT64_MAX - 9) / 10, n * 10
            // plus a digit up to 9 still fits.
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        out.part[i] = n;
        if (i < 2) v = v.substr(dot + 1);
    }
    return out;
}

}  // namespace

// Builds a fresh copy on each call. Finding the installation kind may start dpkg-query and wait
// for it, so a caller that needs just the path should use update_install_path.
UpdaterSettings updater_settings() {
    const auto config = lib::app_config();
    UpdaterSettings s;
    const auto endpoint = overrides::test_override("TSN_UPDATE_ENDPOINT");
    // An override replaces the whole configured list, so no configured endpoint is tried after it.
    s.endpoints = endpoint ? std::vector<std::string>{*endpoint} : config.updater_endpoints;
    s.pubkey = overrides::test_override_or("TSN_UPDATER_PUBKEY", config.updater_pubkey);
    s.current_version = config.version;
    s.install_path = update_install_path();
    s.installation = installation_of(s.install_path);
    return s;
}

// The link /proc/self/exe names the file this process was started from. When it cannot be read and
// no override applies, the path is empty; installation_of then keeps its default kind and
// download_and_install refuses.
fs::path update_install_path() {
    std::error_code ec;
    return overrides::test_override_or("TSN_UPDATE_INSTALL_PATH", fs::read_symlink("/proc/self/exe", ec).string());
}

namespace {

// The package that dpkg-query names as holding one of `paths`, if any.
std::optional<std::string> dpkg_owner(const std::vector<std::string>& paths, const fs::path& admin_dir) {
    constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
    std::error_code ec;
    // Without dpkg on the system, or with a named database folder that does not exist, the program
    // counts as not packaged.
    if (!fs::exists(kDpkgQuery, ec) || (!admin_dir.empty() && !fs::is_directory(admin_dir, ec))) return std::nullopt;
    std::vector<std::string> args{"--search", "--"};
    // Inserted at the front because what follows "--" is read as a path and not as an option.
    if (!admin_dir.empty()) args.insert(args.begin(), "--admindir=" + admin_dir.string());
    args.insert(args.end(), paths.begin(), paths.end());
    auto child = platform::process::spawn_child({kDpkgQuery, args}, platform::process::Streams::Pipe);
    if (!child) return std::nullopt;
    // Bounds the wait, so a dpkg-query that hangs delays the caller by about ten seconds and then
    // counts as no owner.
    const auto done = (*child)->collect_for(std::chrono::seconds(10));
    if (!done || !*done) return std::nullopt;
    // "package[:arch][, package...]: path"; a path not found is said on standard error only.
    std::istringstream lines((**done).out);
    std::string line;
    while (std::getline(lines, line)) {
        // dpkg-query also reports diversions in lines of this form, which name no owning package
        // in the usual place.
        if (line.rfind("diversion by ", 0) == 0) continue;
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        // dpkg-query treats its arguments as patterns, so a path with wildcard characters could
        // match other files; a line counts only when its path equals one that was asked for.
        if (std::find(paths.begin(), paths.end(), line.substr(colon + 2)) == paths.end()) continue;
        // Cuts at the first comma or at the colon before the path, then drops the architecture:
        // "foo:amd64, bar: /usr/bin/x" gives "foo:amd64" and then "foo".
        std::string package = line.substr(0, std::min(line.find(','), colon));
        return package.substr(0, package.find(':'));
    }
    return std::nullopt;
}

}  // namespace

// Looks for the build marker first, so a build folder is recognised without starting dpkg-query.
// An empty path or a program with no owner stays SelfContained, the kind whose file an update
// replaces.
Installation installation_of(const fs::path& program, const fs::path& dpkg_admin) {
    Installation out;
    if (program.empty()) return out;
    std::error_code ec;
    if (fs::exists(program.parent_path() / kBuildTreeMarker, ec)) {
        out.kind = Installation::Kind::BuildTree;
        return out;
    }
    // A package may name the file through a folder that the merged /usr links to the same place.
    std::vector<std::string> paths{program.string()};
    // Removes the four characters "/usr", so "/usr/bin/x" is also asked for as "/bin/x".
    if (paths[0].rfind("/usr/", 0) == 0) paths.push_back(paths[0].substr(4));
    if (auto package = dpkg_owner(paths, dpkg_admin)) {
        out.kind = Installation::Kind::PackageManager;
        out.package = std::move(*package);
    }
    return out;
}

// Compares the numbers first and the pre-release text last. A version that does not parse makes
// the answer false both ways, so an unreadable manifest version leads to no offer and not to an
// error.
bool is_newer_version(std::string_view a, std::string_view b) {
    const auto va = parse_version(a);
    const auto vb = parse_version(b);
    if (!va || !vb) return false;
    for (int i = 0; i < 3; ++i)
        if (va->part[i] != vb->part[i]) return va->part[i] > vb->part[i];
    // With equal numbers a full release beats its pre-releases: 26.2.0 is newer than 26.2.0-rc.1.
    // Two pre-releases are compared as plain text, which puts rc.2 above rc.1.
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty();
    return va->pre > vb->pre;
}

// Verifies two signatures with the same key: the first covers the file, the second covers the
// first signature together with the trusted comment. The signature file has four lines: a comment,
// the signature, the trusted comment and its signature.
std::optional<std::string> verify_minisign(const std::vector<std::uint8_t>& data, std::string_view signature_file,
                                           std::string_view pubkey_file) {
    // Returns 1 when the library was started before, so repeated calls are fine and only a
    // negative value is a failure.
    if (sodium_init() < 0) return std::string("the signature library cannot start");
    const auto key = parse_public_key(pubkey_file);
    if (!key) return std::string("the public key is not a minisign key");
    const auto lines = lines_of(signature_file);
    if (lines.size() < 4) return std::string("the signature is incomplete");
    const auto sig = from_base64(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the Ed25519 signature, which
    // therefore starts at offset 10.
    if (!sig || sig->size() != 74) return std::string("the signature is malformed");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return std::string("the signature algorithm is unknown");
    // The id is not a proof of anything; comparing it here gives a clearer reason than a failed
    // signature would.
    if (std::memcmp(sig->data() + 2, key->id, 8) != 0) return std::string("the signature was made with another key");
    std::vector<std::uint8_t> message = data;
    // "ED" signs the 64-byte BLAKE2b hash of the file, while "Ed" signs the file itself, so the
    // message must be swapped for its hash before verifying.
    if (prehashed) {
        message.assign(crypto_generichash_BYTES_MAX, 0);
        crypto_generichash(message.data(), message.size(), data.data(), data.size(), nullptr, 0);
    }
    if (crypto_sign_verify_detached(sig->data() + 10, message.data(), message.size(), key->key) != 0)
        return std::string("the signature does not match the file");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].substr(0, kTrusted.size()) != kTrusted) return std::string("the trusted comment is missing");
    const auto global = from_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return std::string("the trusted comment's signature is malformed");
    // Rebuilds the signed bytes: the 64 signature bytes without algorithm and key id, then the
    // comment without its "trusted comment: " prefix. Including either of the left-out parts would
    // make a genuine signature fail.
    std::vector<std::uint8_t> signed_comment(sig->begin() + 10, sig->end());
    const std::string_view comment = lines[2].substr(kTrusted.size());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key->key) != 0)
        return std::string("the trusted comment does not match its signature");
    return std::nullopt;
}

// Rejects unusable settings before a request is made. The configured key has two layers of Base64:
// the outer one wraps the whole key file, the inner one is that file's second line. The decoded
// file text is what the Updater keeps for verify_minisign.
std::variant<Updater, UpdaterError> Updater::create(UpdaterSettings settings) {
    if (settings.endpoints.empty()) return UpdaterError{"the updater has no endpoint", "no update endpoint configured"};
    const auto key = from_base64(settings.pubkey);
    if (!key) return UpdaterError{"the updater's public key is not valid Base64", "pubkey: " + settings.pubkey};
    std::string file(key->begin(), key->end());
    if (!parse_public_key(file)) return UpdaterError{"the updater's public key is not a minisign key", file};
    return Updater(std::move(settings), std::move(file));
}

// Tries the endpoints in order and moves on when a request fails or the body is not a manifest
// with a version. The first manifest with a version settles the answer, even when it brings no
// newer release or lacks this platform; later endpoints are then not asked.
std::variant<std::optional<UpdateOffer>, UpdaterError> Updater::check() const {
    std::string last = "no endpoint answered";
    for (const std::string& endpoint : settings_.endpoints) {
        std::string body;
        tools::http::Hooks hooks;
        hooks.on_headers = [](int status, std::optional<std::uint64_t>) -> std::optional<std::string> {
            if (status < 200 || status > 299) return "status " + tools::http::status_text(status);
            return std::nullopt;
        };
        hooks.on_piece = [&](std::string_view piece) -> std::optional<std::string> {
            body.append(piece);
            return std::nullopt;
        };
        const auto got = tools::http::get(endpoint, std::string("tessarindo-updater"), hooks);
        if (got.stopped || got.error) {
            last = endpoint + ": " + (got.stopped ? *got.stopped : *got.error);
            continue;
        }
        // Parsing without exceptions yields a discarded value on bad JSON, which the is_object
        // test then turns away.
        const auto doc = json::Value::parse(body, nullptr, false);
        if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
            last = endpoint + ": the update manifest has no version";
            continue;
        }
        const std::string version = doc["version"].get<std::string>();
        if (!is_newer_version(version, settings_.current_version)) return std::optional<UpdateOffer>();
        UpdateOffer offer;
        offer.version = version;
        if (doc.contains("notes") && doc["notes"].is_string()) offer.body = doc["notes"].get<std::string>();
        // Returns before the platform lookup, leaving url and signature empty; such an offer is
        // for announcing and must not go to download_and_install.
        if (settings_.installation.kind == Installation::Kind::PackageManager)
            return std::optional<UpdateOffer>(std::move(offer));
        const auto platforms = doc.value("platforms", json::Value::object());
        if (!platforms.is_object() || !platforms.contains(kPlatformKey) || !platforms[kPlatformKey].is_object())
            return UpdaterError{std::string("the platform ") + kPlatformKey + " was not found in the update manifest", body};
        const auto& entry = platforms[kPlatformKey];
        if (!entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
            !entry["signature"].is_string())
            return UpdaterError{"the update manifest gives no download address or signature", body};
        offer.url = entry["url"].get<std::string>();
        offer.signature = entry["signature"].get<std::string>();
        return std::optional<UpdateOffer>(std::move(offer));
    }
    return UpdaterError{"Could not fetch a valid release JSON from the remote", last};
}

namespace {

// The leading dot hides the file and the process id keeps two running copies apart: "/opt/t/prog"
// in process 4321 gives "/opt/t/.prog.update-4321". It must stay in the program's folder, because
// a rename cannot cross file systems.
fs::path staged_path_for(const fs::path& program) {
    return program.parent_path() / ("." + program.filename().string() + ".update-" + std::to_string(::getpid()));
}

std::optional<UpdaterError> not_writable(const fs::path& folder) {
    return UpdaterError{"The update cannot be installed because the program's folder " + folder.string() +
                            " is not writable. Install the new version the same way this copy was installed "
                            "(for example with the system's package manager), or run it from a folder you can write to",
                        folder.string() + ": " + std::strerror(errno)};
}

}  // namespace

// Appends to the full name and does not replace an extension, so "/opt/t/prog" becomes
// "/opt/t/prog.old". Installing, rolling back and forgetting all find the file through this one
// function.
fs::path previous_program_path(const fs::path& program) {
    fs::path old = program;
    old += ".old";
    return old;
}

// Every early return leaves the installed program in place, since the final rename is the step
// that changes it. on_chunk runs for each piece written, and on_done runs after the download but
// before the signature is verified, so it does not mean that the update was accepted.
std::optional<UpdaterError> Updater::download_and_install(const UpdateOffer& offer, const OnChunk& on_chunk,
                                                          const OnDone& on_done) const {
    const fs::path target = settings_.install_path;
    if (target.empty()) return UpdaterError{"Failed to install the update: the program's path is unknown", ""};
    const fs::path folder = target.parent_path();
    // The new program is written beside the old one so that it can replace it by one rename.
    if (::access(folder.c_str(), W_OK) != 0) return not_writable(folder);

    const fs::path staged = staged_path_for(target);
    // Deletes the staged file on every return until keep is set. It is declared before the stream,
    // so the stream is destroyed first.
    struct Staged {
        fs::path path;
        bool keep = false;
        ~Staged() {
            std::error_code ec;
            if (!keep) fs::remove(path, ec);
        }
    } guard{staged};
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) return not_writable(folder);
        return UpdaterError{"Failed to install the update: " + std::string(std::strerror(errno)), staged.string()};
    }
    const std::uint64_t cap = settings_.max_download_bytes;
    const std::string too_large = "The update is larger than " + std::to_string(cap) + " bytes";
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    tools::http::Hooks hooks;
    hooks.on_headers = [&](int status, std::optional<std::uint64_t> length) -> std::optional<std::string> {
        if (status < 200 || status > 299) return "Download request failed with status: " + tools::http::status_text(status);
        // Refuses an announced oversize before the body arrives. The count in on_piece is still
        // needed, because the length may be absent; a download of exactly the cap passes both
        // tests.
        if (length && *length > cap) return too_large;
        total = length;
        return std::nullopt;
    };
    hooks.on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        received += piece.size();
        if (received > cap) return too_large;
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) return "Failed to write the update: " + std::string(std::strerror(errno));
        if (on_chunk) on_chunk(piece.size(), total);
        return std::nullopt;
    };
    const auto got = tools::http::get(offer.url, std::string("tessarindo-updater"), hooks, settings_.stall_timeout);
    if (got.stopped) return UpdaterError{*got.stopped, offer.url};
    if (got.error) return UpdaterError{"Download request failed: " + *got.error, offer.url};
    // Closing flushes what is still buffered, so a full disk may show up only here; the stream
    // state must be tested again before the file is read back.
    out.close();
    if (!out) return UpdaterError{"Failed to write the update: " + std::string(std::strerror(errno)), staged.string()};
    if (on_done) on_done();

    // Reads the staged file back so that the signature is verified over what reached the disk, and
    // the size must equal the bytes received.
    std::vector<std::uint8_t> data;
    {
        std::ifstream in(staged, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad() || data.size() != received)
            return UpdaterError{"Failed to read the downloaded update back", staged.string()};
    }
    const auto sig = from_base64(offer.signature);
    if (!sig) return UpdaterError{"The update's signature is not valid Base64", offer.signature};
    if (auto why = verify_minisign(data, std::string(sig->begin(), sig->end()), pubkey_file_))
        return UpdaterError{"The update's signature does not verify: " + *why, offer.url};

    std::error_code ec;
    // A file created by the stream has no execute permission, without which the new program could
    // not be started.
    fs::permissions(staged, fs::perms(0755), ec);
    // The running program stays as "<program>.old" until the new one has started.
    const fs::path previous = previous_program_path(target);
    // A ".old" file left from an earlier update would make the link fail, as link does not
    // overwrite.
    fs::remove(previous, ec);
    // A hard link keeps the running program under a second name without copying it and leaves the
    // target in place throughout. The copy is for file systems that refuse hard links.
    if (::link(target.c_str(), previous.c_str()) != 0) {
        fs::copy_file(target, previous, fs::copy_options::overwrite_existing, ec);
        if (ec) return UpdaterError{"Failed to keep the running program: " + ec.message(), previous.string()};
    }
    // Replaces the name in one step, so the path leads to either the old program or the new one
    // and never to a partly written file.
    fs::rename(staged, target, ec);
    if (ec) {
        std::error_code ignored;
        // The target is still the old program, so the kept copy serves no purpose.
        fs::remove(previous, ignored);
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
            ec == std::errc::read_only_file_system)
            return not_writable(folder);
        return UpdaterError{"Failed to install the update: " + ec.message(), target.string()};
    }
    guard.keep = true;
    return std::nullopt;
}

// Moves the ".old" file over the program, which uses it up: a second call finds nothing and
// returns a reason. Returns nothing on success.
std::optional<std::string> roll_back_update(const fs::path& program) {
    const fs::path previous = previous_program_path(program);
    std::error_code ec;
    if (!fs::is_regular_file(previous, ec)) return std::string("no previous program to return to");
    fs::rename(previous, program, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

// After this roll_back_update has nothing to return to. A missing file is no error, and a failed
// removal is ignored.
void forget_previous_program(const fs::path& program) {
    std::error_code ec;
    fs::remove(previous_program_path(program), ec);
}

// The kernel gives the arguments as one block with a zero byte after each, so "prog\0--x\0" splits
// into "prog" and "--x", and empty arguments are kept.
void restart_application(const fs::path& program) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.emplace_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (args.empty()) args.emplace_back(program.string());
    // The first argument becomes the installed path, whatever name this process was started under.
    args[0] = program.string();
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or go away before execv;
    // the list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

}  // namespace tsn::updates
