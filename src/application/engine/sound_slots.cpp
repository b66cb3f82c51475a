/*
 * Passes sounds between the engine thread and the output callback through an atomic state in each
 * slot. A release store of the state publishes the plain fields written before it, and the acquire
 * load on the other side makes them readable, so that store comes last in each handover. Volume
 * and stop requests are relaxed because no other data depends on them. Separately, `mixing_` keeps
 * `take_all` and the mixing calls apart: the mixing calls give up when it is taken, while
 * `take_all` spins.
 */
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
        // The first free slot is reused, so slot position says nothing about age. If slot 0 is
        // freed and refilled after orders 0, 1 and 2, it gets order 3 and is collected last.
        s.order = next_order_++;
        s.position.store(sound.position, kRelaxed);
        s.sound = std::move(sound);
        s.sound.finished = false;
        // Copied here, before the handover, so the callback never has to copy a sound when its
        // start goes out ahead.
        s.twin = s.sound;
        s.started = s.lead = false;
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
        // A sound already asked to stop is passed over, so a second call for the same id answers 0
        // for it.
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

// With `everything` set, this also takes slots still playing, which belong to the callback; the
// caller must hold `mixing_` for that.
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
        s->twin = dsp::PlayingSound{};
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

namespace {

// The engine's requests for one copy of a slot's sound.
void apply_requests(dsp::PlayingSound& sound, bool stop, float volume) {
    if (stop) sound.request_stop();
    // Once the sound is stopping, volume requests no longer change its target.
    if (!sound.stop.stopping) sound.target_volume = volume;
}

}  // namespace

// Sounds without a lead are mixed once and copied to the monitoring; leading ones are then added
// to each side from their own copy. After a 480-frame head at one source frame per output frame,
// the bus continues from frame 480 while the monitoring starts at 0.
SoundSlots::Mixed SoundSlots::mix(std::span<float> bus, std::span<float> monitoring) {
    Mixed out;
    if (mixing_.exchange(true, kAcquire)) return out;
    bool leads = false;
    for (Slot& s : slots_) {
        if (s.state.load(kAcquire) != kPlaying) continue;
        out.any = true;
        if (s.lead) {
            leads = true;
            continue;
        }
        dsp::PlayingSound& sound = s.sound;
        apply_requests(sound, s.stop.load(kRelaxed), s.volume.load(kRelaxed));
        s.started = true;
        const bool finished = dsp::mix_sound(sound, bus);
        s.position.store(sound.position, kRelaxed);
        if (finished) s.state.store(kFinished, kRelease);
    }
    if (leads) {
        const bool split = monitoring.size() >= bus.size();
        if (split) std::copy(bus.begin(), bus.end(), monitoring.begin());
        out.split = split;
        for (Slot& s : slots_) {
            if (!s.lead || s.state.load(kAcquire) != kPlaying) continue;
            const bool stop = s.stop.load(kRelaxed);
            const float volume = s.volume.load(kRelaxed);
            apply_requests(s.sound, stop, volume);
            // The sound can end up to a head's length before its twin, so it may already be
            // finished while the slot still plays.
            if (!s.sound.finished) dsp::mix_sound(s.sound, bus);
            s.position.store(s.sound.position, kRelaxed);
            if (split) {
                apply_requests(s.twin, stop, volume);
                if (!s.twin.finished) dsp::mix_sound(s.twin, monitoring.first(bus.size()));
            }
            // Marking the slot finished lets the engine thread clear both copies, so a split block
            // waits for the twin too.
            if (s.sound.finished && (s.twin.finished || !split)) s.state.store(kFinished, kRelease);
        }
    }
    mixing_.store(false, kRelease);
    return out;
}

bool SoundSlots::mix_heads(std::span<float> head) {
    if (mixing_.exchange(true, kAcquire)) return false;
    bool any = false;
    for (Slot& s : slots_) {
        if (s.started || s.state.load(kAcquire) != kPlaying) continue;
        s.started = true;
        if (s.stop.load(kRelaxed)) continue;  // stopped before it played: the regular mix fades it
        apply_requests(s.sound, false, s.volume.load(kRelaxed));
        // From now on `mix` treats the slot as leading. A sound that ends within the head also
        // stays playing until `mix` marks it finished.
        s.lead = true;
        any = true;
        dsp::mix_sound(s.sound, head);
        s.position.store(s.sound.position, kRelaxed);
    }
    mixing_.store(false, kRelease);
    return any;
}

}  // namespace tsn::engine
