#pragma once
// "get_waveform" {path, buckets}: the file's waveform as `buckets` (clamped to 8..1024) peak
// values 0..255, the loudest 255; kept in the "waveforms" folder of the application data folder.

namespace tsn::lib {
class Registry;
}

namespace tsn::preview {

void register_waveform_commands(lib::Registry& registry);

}  // namespace tsn::preview
