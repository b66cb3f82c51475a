/*
 * Stores, reads and clears pad pictures in a folder where the file name alone tells the owner: pad
 * id, "-", eight hex digits of the content's hash, extension. Saving checks the name and the
 * bytes, moves the new file into place and then removes the pad's other files; deleting goes by
 * the same name prefix. The cleanup instead asks the stored soundboard which names are in use and
 * removes old files that no record names. File system errors come back as failed replies or skip
 * the entry concerned.
 */
#include "application/images/commands.hpp"

#include "application/soundboard/commands.hpp"
#include "application/stores/durable_store.hpp"
#include "application/images/picture_check.hpp"
#include "application/sound/sound_files.hpp"
#include "application/sound/sound_import.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/dispatcher.hpp"
#include "platform/store/key_value_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>
#include <system_error>

namespace fs = std::filesystem;

namespace tsn::images {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::images";
constexpr const char* kInvalidFormat = "Invalid image format. Use JPG, PNG, WebP, or GIF.";
// Saving a picture does not touch the soundboard store, so a new file can be unreferenced for a
// while; the cleanup leaves files younger than this alone.
constexpr auto kOrphanAge = std::chrono::seconds(3600);

using lib::Call;
using lib::Reply;
using Bytes = std::vector<std::uint8_t>;

// Only works out the path. Deleting and cleaning up use this one, so they do not create the
// folder.
records::Result<fs::path> images_dir() {
    auto dir = paths::app_data_dir();
    if (!dir) return records::Result<fs::path>::failure(fmt::format("Failed to get app data dir: {}", platform::kNoAppDataFolder));
    return *dir / "images";
}

records::Result<fs::path> created_images_dir() {
    auto dir = images_dir();
    if (!dir) return dir;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return records::Result<fs::path>::failure("Failed to create images directory: " + ec.message());
    return dir;
}

// Pad id and extension become part of a file name; without separators in them the joined path
// stays directly inside the images folder.
bool plain_name_part(std::string_view s) { return s.find_first_of("/\\:") == std::string_view::npos; }

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of non-ASCII names can be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The "-" must follow the id directly: pad "7" owns "7-ab12cd34.png" but not "70-ab12cd34.png".
// The size test comes first so that the index behind the id is in range.
bool belongs_to(std::string_view file_name, std::string_view pad_id) {
    return file_name.size() > pad_id.size() && file_name.compare(0, pad_id.size(), pad_id) == 0 &&
           file_name[pad_id.size()] == '-';
}

// Calls `f(entry path, name text)` for every entry of the folder that can be read; false when the
// folder cannot be listed. `f` answers false to stop.
template <class F>
bool for_each_entry(const fs::path& dir, F&& f) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (!f(it->path(), sound::path_text(it->path().filename()))) break;
    }
    return true;
}

// Written beside the destination under a name no pad owns, then moved into place.
std::optional<std::string> write_replacing(const fs::path& target, const Bytes& data) {
    // The same folder means the same file system, so the rename replaces the target in one step
    // and a reader does not meet a half-written picture. A temporary file left by a crash is named
    // by no record and goes with a later cleanup.
    const fs::path temp = target.parent_path() / (".tmp-" + target.filename().string());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Flushing here brings a late write error, such as a full disk, to the check below; the
        // destructor would swallow it. The block closes the file before the rename.
        if (out) out.flush();
        if (!out) {
            // Taken before the removal below can overwrite errno. If it is 0, EIO stands in, so
            // the failure still has a text.
            const int err = errno;
            std::error_code ignored;
            fs::remove(temp, ignored);
            return sound::system_error_text(err ? err : EIO);
        }
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return ec.message();
    }
    return std::nullopt;
}

// A record without a picture, or with an unexpected shape, adds nothing and does not spoil the
// others.
void add_image_name(const json::Value& record, std::set<std::string>& names) {
    if (!record.is_object()) return;
    auto image = record.find("image");
    if (image == record.end() || !image->is_object()) return;
    auto path = image->find("localPath");
    if (path != image->end() && path->is_string()) names.insert(path->get<std::string>());
}

Reply save_pad_image(const std::string& pad_id, const Bytes& data, const std::string& extension) {
    // Strips leading dots, so ".png" and "png" both give "png". An extension that is empty or all
    // dots becomes empty and fails the ending check below.
    const std::string ext = extension.substr(std::min(extension.find_first_not_of('.'), extension.size()));
    if (!plain_name_part(pad_id) || !plain_name_part(ext))
        return lib::fail("The pad id and the extension must not hold \"/\", \"\\\" or \":\"");
    if (!has_image_ending("." + ext)) return lib::fail(kInvalidFormat);
    // Bytes that do not decode never replace the pad's picture.
    if (auto fault = picture_fault(data)) {
        TSN_WARN(kTarget, "Refused a picture for pad {}: {}", pad_id, *fault);
        return lib::fail(*fault);
    }
    auto dir = created_images_dir();
    if (!dir) return lib::fail(dir.error());
    // The name follows from the content: saving the same bytes again gives the same name, a
    // different picture gets a new one.
    const std::string name = pad_id + "-" + sound::sha256_hex(data).substr(0, 8) + "." + ext;
    if (auto err = write_replacing(*dir / name, data)) return lib::fail("Failed to save image: " + *err);
    // Runs only after the new file is in place, so a failed write leaves the pad its former
    // picture. A file that cannot be removed does not fail the save.
    for_each_entry(*dir, [&](const fs::path& path, const std::string& entry) {
        if (belongs_to(entry, pad_id) && entry != name) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        return true;
    });
    TSN_INFO(kTarget, "Saved pad image: {}", name);
    return lib::ok(name);
}

Reply read_image_file(const std::string& path) {
    if (!has_image_ending(path)) return lib::fail(kInvalidFormat);
    // A FIFO, a device or a folder is refused before it is opened.
    if (auto regular = sound::open_regular_file(path, std::numeric_limits<std::uint64_t>::max()); !regular)
        return lib::fail("Failed to read image: " + regular.error());
    else
        ::close(*regular);
    std::error_code ec;
    // The size is checked before reading so that a huge file is not loaded, and again on the bytes
    // read, as the file may have grown in between.
    const auto size = fs::file_size(path, ec);
    if (ec) return lib::fail("Failed to read image: " + ec.message());
    if (size > kMaxImageBytes) return lib::fail("Image too large. Maximum size is 10MB.");
    auto bytes = sound::read_file_bytes(path, kMaxImageBytes);
    if (!bytes) return lib::fail("Failed to read image: " + bytes.error());
    if (bytes->size() > kMaxImageBytes) return lib::fail("Image too large. Maximum size is 10MB.");
    return lib::ok(*bytes);
}

Reply delete_pad_image(const std::string& pad_id) {
    auto dir = images_dir();
    if (!dir) return lib::fail(dir.error());
    std::optional<std::string> failure;
    // Stops at the first file that cannot be removed; those removed before it stay removed. A
    // missing folder counts as nothing to delete.
    for_each_entry(*dir, [&](const fs::path& path, const std::string& name) {
        if (!belongs_to(name, pad_id)) return true;
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            failure = "Failed to delete image: " + ec.message();
            return false;
        }
        TSN_INFO(kTarget, "Deleted pad image: {}", name);
        return true;
    });
    return failure ? lib::fail(*failure) : lib::ok();
}

Reply cleanup_orphaned_images(Call& call) {
    auto dir = images_dir();
    if (!dir) return lib::fail(dir.error());
    std::error_code ec;
    if (!fs::exists(fs::status(*dir, ec))) return lib::ok(std::uint32_t{0});
    auto store = stores::open_store(call.app(), soundboard::kSoundboardStore);
    if (!store) return lib::fail(store.error());
    auto pads = stores::read_store_key(**store, "pads");
    if (!pads) return lib::fail(pads.error());
    const auto referenced = referenced_image_names(*pads);
    // Without a reliable list of names in use every old picture would look orphaned, so nothing is
    // removed.
    if (!referenced) {
        TSN_WARN(kTarget, "The soundboard did not load properly, keeping all images");
        return lib::ok(std::uint32_t{0});
    }
    std::uint32_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    for_each_entry(*dir, [&](const fs::path& path, const std::string& name) {
        // An empty set is a valid answer: no pad uses a picture, and the age alone decides.
        if (!referenced->empty() && referenced->count(name)) return true;
        std::error_code err;
        const auto written = fs::last_write_time(path, err);
        // Keeps files whose time cannot be read or lies in the future. Whole seconds count: 3599.9
        // s becomes 3599 and is kept, 3600 s is old enough.
        if (err || now < written || std::chrono::duration_cast<std::chrono::seconds>(now - written) < kOrphanAge)
            return true;
        // remove answers false when the file is already gone, so only files deleted here are
        // counted.
        if (fs::remove(path, err) && !err) {
            ++removed;
            TSN_INFO(kTarget, "Deleted orphaned image: {}", name);
        }
        return true;
    });
    return lib::ok(removed);
}

}  // namespace

// No value and an empty set mean different things to the cleanup: the first stops it, the second
// says that no pad has a picture.
std::optional<std::set<std::string>> referenced_image_names(const std::optional<json::Value>& pads) {
    if (!pads) return std::nullopt;
    std::set<std::string> names;
    if (pads->is_object()) {
        auto sounds = pads->find("sounds");
        if (sounds == pads->end() || !sounds->is_object()) return std::nullopt;
        for (const auto& record : *sounds) add_image_name(record, names);
        return names;
    }
    if (!pads->is_array()) return std::nullopt;
    for (const auto& record : *pads) add_image_name(record, names);
    return names;
}

// Judges the name only, not the content. The length test keeps the subtraction from wrapping on
// names shorter than the ending; a bare ".png" passes, which lets save_pad_image test "." plus the
// extension.
bool has_image_ending(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kEndings{".jpg", ".jpeg", ".png", ".webp", ".gif"};
    const std::string text = lower(name);
    return std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view e) {
        return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0;
    });
}

void register_image_commands(lib::Registry& r) {
    r.add("get_images_dir", [](Call&) -> Reply {
        // Creates the folder if needed, so the path answered exists.
        auto dir = created_images_dir();
        if (!dir) return lib::fail(dir.error());
        return lib::ok(sound::path_text(*dir));
    });
    r.add("save_pad_image", [](Call&, std::string pad_id, Bytes data, std::string extension) -> Reply {
        return save_pad_image(pad_id, data, extension);
    });
    r.add("read_image_file", [](Call&, std::string path) -> Reply { return read_image_file(path); });
    r.add("delete_pad_image", [](Call&, std::string pad_id) -> Reply { return delete_pad_image(pad_id); });
    r.add("cleanup_orphaned_images", [](Call& call) -> Reply { return cleanup_orphaned_images(call); });
}

}  // namespace tsn::images
