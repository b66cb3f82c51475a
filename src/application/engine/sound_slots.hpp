#pragma once
// The sounds the output callback plays, handed over without a lock: a fixed set of slots, each
// owned by one side at a time through its state.
//
//   free      the engine thread's: it fills the slot and marks it playing
//   playing   the output callback's: it mixes the sound, applies the engine's volume and stop
//             requests (atomics of the slot) and marks it finished when it ends
//   finished  the engine thread's again: it takes the sound back, reports it and frees the slot
//
//   slots.add(std::move(sound));                 // engine thread
//   slots.set_volume("pad", 0.5f);
//   bool any = slots.mix(bus);                    // output callback, never waits
//   slots.take_finished([](PlayingSound& s) {}); // engine thread, in the order they were added
//
// The callback never waits for the engine: a busy engine thread, preempted anywhere, costs it
// nothing. Only `take_all` (when no output stream runs) waits for a callback that is mixing.

#include "application/dsp/mix.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tsn::engine {

class SoundSlots {
public:
    static constexpr std::size_t kCapacity = 128;

    SoundSlots() = default;
    SoundSlots(const SoundSlots&) = delete;
    SoundSlots& operator=(const SoundSlots&) = delete;

    // ---- engine thread ----

    // Hands a sound to the callback; false (the sound dropped) when every slot is taken.
    bool add(dsp::PlayingSound sound);
    // Every playing sound of that id that is not stopping gets the target volume.
    void set_volume(std::string_view id, float volume);
    // Every playing sound of that id (or every one) starts its stop fade; answers how many
    // started one now.
    std::size_t stop(std::string_view id);
    std::size_t stop_all();
    // Whether a sound is playing or not yet taken back.
    bool any() const { return in_use_ != 0; }
    // Hands each sound the callback finished to `f`, oldest first, and frees its slot.
    template <class F>
    void take_finished(F f) {
        collect(false);
        for (dsp::PlayingSound& s : taken_) f(s);
        taken_.clear();
    }
    // Takes every sound back, oldest first, and frees every slot; waits for a callback that is
    // mixing. For when no output stream runs.
    std::vector<dsp::PlayingSound> take_all();
    // Calls `f(sound, frames_played_to)` for each sound still playing and not asked to stop. The
    // callback's own fields are not read: the position is the one it last published.
    template <class F>
    void for_each_playing(F f) const {
        for (const Slot& s : slots_)
            if (s.state.load(std::memory_order_acquire) == kPlaying && !s.stop_sent)
                f(s.sound, s.position.load(std::memory_order_relaxed));
    }
    // Calls `f` with each sound handed over and not taken back (tests).
    template <class F>
    void for_each(F f) const {
        for (const Slot& s : slots_)
            if (s.state.load(std::memory_order_acquire) != kFree) f(s.sound);
    }

    // ---- output callback ----

    // Adds every playing sound into `bus` (interleaved stereo); answers whether one played.
    // Skips the block (false) only while `take_all` runs.
    bool mix(std::span<float> bus) { return mix(bus, {}).any; }

    // The same, and the monitoring's sounds into `monitoring` (as large as `bus`), which differ
    // from the output's only while a sound whose start went out ahead (`mix_heads`) plays: the
    // monitoring hears that one from its start, as it comes. `split` says whether `monitoring`
    // was written; it is left alone otherwise.
    struct Mixed {
        bool any = false;
        bool split = false;
    };
    Mixed mix(std::span<float> bus, std::span<float> monitoring);

    // Adds into `head` (interleaved stereo) the start of every sound handed over and not yet
    // mixed, and moves those sounds on by as many frames; answers whether there was one.
    bool mix_heads(std::span<float> head);

private:
    enum State : std::uint8_t { kFree = 0, kPlaying = 1, kFinished = 2 };
    struct Slot {
        std::atomic<std::uint8_t> state{kFree};
        std::atomic<float> volume{1.0f};  // requested target volume
        std::atomic<bool> stop{false};    // requested stop
        std::atomic<double> position{0};  // frames, published by the callback
        dsp::PlayingSound sound;
        // The monitoring's copy of the sound, behind `sound` once its start went out ahead.
        dsp::PlayingSound twin;
        // The callback's own view: whether the sound was mixed yet, and whether its start went out
        // ahead of the monitoring's.
        bool started = false;
        bool lead = false;
        // The engine thread's own view.
        std::uint64_t order = 0;
        bool stop_sent = false;
    };

    void collect(bool everything);

    std::array<Slot, kCapacity> slots_;
    std::atomic<bool> mixing_{false};
    std::size_t in_use_ = 0;
    std::uint64_t next_order_ = 0;
    std::vector<dsp::PlayingSound> taken_;
};

}  // namespace tsn::engine
