#include "application/engine/sound_slots.hpp"

#include <algorithm>
#include <thread>

namespace tsn::engine {

namespace {
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

bool SoundSlots::add(dsp::PlayingSound sound) {
    for (Slot& s : slots_) {
        if (s.state.load(kAcquire) != kFree) continue;
        s.volume.store(sound.target_volume, kRelaxed);
        s.stop.store(false, kRelaxed);
        s.stop_sent = false;
        s.order = next_order_++;
        s.position.store(sound.position, kRelaxed);
        s.sound = std::move(sound);
        s.sound.finished = false;
        ++in_use_;
        s.state.store(kPlaying, kRelease);
        return true;
    }
    return false;
}

void SoundSlots::set_volume(std::string_view id, float volume) {
    for (Slot& s : slots_)
        if (s.state.load(kAcquire) == kPlaying && !s.stop_sent && s.sound.id == id) s.volume.store(volume, kRelaxed);
}

std::size_t SoundSlots::stop(std::string_view id) {
    std::size_t started = 0;
    for (Slot& s : slots_) {
        if (s.state.load(kAcquire) != kPlaying || s.stop_sent || s.sound.id != id) continue;
        s.stop_sent = true;
        s.stop.store(true, kRelaxed);
        ++started;
    }
    return started;
}

std::size_t SoundSlots::stop_all() {
    std::size_t started = 0;
    for (Slot& s : slots_) {
        if (s.state.load(kAcquire) != kPlaying || s.stop_sent) continue;
        s.stop_sent = true;
        s.stop.store(true, kRelaxed);
        ++started;
    }
    return started;
}

void SoundSlots::collect(bool everything) {
    std::vector<Slot*> done;
    for (Slot& s : slots_) {
        const auto state = s.state.load(kAcquire);
        if (state == kFinished || (everything && state == kPlaying)) done.push_back(&s);
    }
    std::sort(done.begin(), done.end(), [](const Slot* a, const Slot* b) { return a->order < b->order; });
    for (Slot* s : done) {
        // A stop requested after the sound ended, or not yet seen by the callback, still counts.
        if (s->stop_sent) s->sound.request_stop();
        taken_.push_back(std::move(s->sound));
        s->sound = dsp::PlayingSound{};
        --in_use_;
        s->state.store(kFree, kRelease);
    }
}

std::vector<dsp::PlayingSound> SoundSlots::take_all() {
    while (mixing_.exchange(true, kAcquire)) std::this_thread::yield();
    collect(true);
    mixing_.store(false, kRelease);
    std::vector<dsp::PlayingSound> out;
    out.swap(taken_);
    return out;
}

bool SoundSlots::mix(std::span<float> bus) {
    if (mixing_.exchange(true, kAcquire)) return false;
    bool any = false;
    for (Slot& s : slots_) {
        if (s.state.load(kAcquire) != kPlaying) continue;
        dsp::PlayingSound& sound = s.sound;
        if (s.stop.load(kRelaxed)) sound.request_stop();
        if (!sound.stop.stopping) sound.target_volume = s.volume.load(kRelaxed);
        any = true;
        const bool finished = dsp::mix_sound(sound, bus);
        s.position.store(sound.position, kRelaxed);
        if (finished) s.state.store(kFinished, kRelease);
    }
    mixing_.store(false, kRelease);
    return any;
}

}  // namespace tsn::engine
