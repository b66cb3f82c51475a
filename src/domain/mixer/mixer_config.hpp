#pragma once
// The mixer as the front end sees it: a master volume, named input channels with their own
// volume, mute and solo flags, and the nominal rate and buffer size. Kept in memory only; the
// audio path reads the master volume alone.
//
//   add_channel(config, make_channel("mic_1", "Mic", ChannelType::Microphone));
//   if (auto err = remove_channel(config, "mic_1")) ...   // "Channel 'mic_1' not found"

#include "records/devices.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tsn::mixer {

using records::ChannelType;
using records::MixerChannel;
using records::MixerConfig;

// The answer forms have the model's fields and JSON keys, in the same order.
using MixerChannelDto = records::MixerChannel;
using MixerConfigDto = records::MixerConfig;

// Volume 1.0, neither muted nor solo.
MixerChannel make_channel(std::string id, std::string name, ChannelType type);

// Appended at the end; an existing channel with the same id stays.
void add_channel(MixerConfig& config, MixerChannel channel);

// The first channel whose id equals `id` byte for byte, or nullptr.
MixerChannel* find_channel(MixerConfig& config, std::string_view id);

// "Channel '{}' not found".
std::string channel_not_found(std::string_view id);

// Takes out the first channel with that id; the others keep their order.
std::optional<std::string> remove_channel(MixerConfig& config, std::string_view id);

// Clamped to 0..1.
float clamp_master_volume(float volume);
// Clamped to 0..2.
float clamp_channel_volume(float volume);

MixerChannelDto mixer_channel_to_dto(const MixerChannel& channel);
MixerConfigDto mixer_config_to_dto(const MixerConfig& config);

}  // namespace tsn::mixer
