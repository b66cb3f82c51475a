/*
 * Answers waveform requests by building the peaks on the blocking pool while the calling thread
 * waits, then turning the bytes into a JSON array.
 */
#include "application/preview/waveform_commands.hpp"

#include "application/engine/state.hpp"
#include "application/sound/waveform.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/dispatcher.hpp"

#include <exception>

namespace tsn::preview {

void register_waveform_commands(lib::Registry& r) {
    r.add("get_waveform",
          [](lib::Call& call, lib::State<engine::AppState> state, std::string path, std::uint32_t buckets) -> lib::Reply {
              const std::uint32_t n = sound::clamp_buckets(buckets);
              std::optional<std::filesystem::path> folder;
              // Without an application data folder `folder` stays empty and the waveform is still
              // requested.
              if (auto data = paths::app_data_dir()) folder = *data / "waveforms";
              auto sounds = state->sound_cache;
              auto waveforms = state->waveforms;
              // A placeholder failure, overwritten by the task's result; it lets `made` outlive
              // the try block.
              sound::Result<sound::WaveformBytes> made = sound::Result<sound::WaveformBytes>::failure("");
              try {
                  // The task captures copies of the handles, path and bucket count, so it holds no
                  // reference to this frame.
                  made = call.app()
                             .runtime()
                             .blocking([=] { return sound::build_waveform(*sounds, *waveforms, folder, path, n); })
                             .get();
              } catch (const std::exception& e) {
                  return lib::fail(std::string("Failed to compute the waveform: ") + e.what());
              }
              if (!made) return lib::fail(made.error());
              // The bytes are widened so that each peak becomes a JSON number.
              return lib::ok(json::Value(std::vector<unsigned>(made->begin(), made->end())));
          });
}

}  // namespace tsn::preview
