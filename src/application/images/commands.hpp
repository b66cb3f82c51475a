#pragma once
// Pad pictures in the "images" folder of the application data folder: "get_images_dir",
// "save_pad_image", "read_image_file", "delete_pad_image" and "cleanup_orphaned_images". A file
// belongs to a pad when its name begins with the pad id and "-"; a pad's record names its
// picture at `image`.`localPath`.

#include "application/images/picture_check.hpp"
#include "json/json_text.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tsn::lib {
class Registry;
}

namespace tsn::images {

// The image file names that the pads of "soundboard.json" point to. Reads the current form
// {"sounds": {id: record}} and the older array of records; nothing when `pads` is absent or
// has neither form.
std::optional<std::set<std::string>> referenced_image_names(const std::optional<json::Value>& pads);

// Whether a name ends in .jpg, .jpeg, .png, .webp or .gif, in any case.
bool has_image_ending(std::string_view name);

void register_image_commands(lib::Registry& registry);

}  // namespace tsn::images
