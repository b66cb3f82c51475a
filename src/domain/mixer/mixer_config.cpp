/*
 * Builds and edits the channel list of a mixer configuration held by the caller, and copies it
 * into the answer form. Nothing here checks that ids are unique: lookup and removal scan from the
 * front, so among equal ids the earliest one hides the others.
 */
#include "domain/mixer/mixer_config.hpp"

#include <algorithm>

namespace tsn::mixer {

MixerChannel make_channel(std::string id, std::string name, ChannelType type) {
    MixerChannel channel;
    channel.id = std::move(id);
    channel.name = std::move(name);
    channel.channel_type = type;
    channel.volume = 1.0f;
    channel.muted = false;
    channel.solo = false;
    return channel;
}

void add_channel(MixerConfig& config, MixerChannel channel) { config.channels.push_back(std::move(channel)); }

// The pointer leads into the channel vector, so adding or removing a channel can invalidate it;
// use it before the next such change.
MixerChannel* find_channel(MixerConfig& config, std::string_view id) {
    for (auto& channel : config.channels)
        if (channel.id == id) return &channel;
    return nullptr;
}

std::string channel_not_found(std::string_view id) { return "Channel '" + std::string(id) + "' not found"; }

std::optional<std::string> remove_channel(MixerConfig& config, std::string_view id) {
    auto it = std::find_if(config.channels.begin(), config.channels.end(),
                           [&](const MixerChannel& c) { return c.id == id; });
    if (it == config.channels.end()) return channel_not_found(id);
    config.channels.erase(it);
    return std::nullopt;
}

// A request of 1.5 comes out as 1.0 here but stays 1.5 for a channel, which may be boosted to
// twice its level.
float clamp_master_volume(float volume) { return std::clamp(volume, 0.0f, 1.0f); }
float clamp_channel_volume(float volume) { return std::clamp(volume, 0.0f, 2.0f); }

MixerChannelDto mixer_channel_to_dto(const MixerChannel& channel) { return channel; }

// Copies field by field, so a field added to the configuration must be added here too or the
// answer carries its default.
MixerConfigDto mixer_config_to_dto(const MixerConfig& config) {
    MixerConfigDto dto;
    dto.master_volume = config.master_volume;
    dto.sample_rate = config.sample_rate;
    dto.buffer_size = config.buffer_size;
    dto.channels.reserve(config.channels.size());
    for (const auto& channel : config.channels) dto.channels.push_back(mixer_channel_to_dto(channel));
    return dto;
}

}  // namespace tsn::mixer
