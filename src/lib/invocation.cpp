/*
 * Settles a front-end call once through an atomic flag shared by the responder's copies; the
 * exchange picks one winner among racing threads.
 */
#include "lib/invocation.hpp"

#include <atomic>

namespace tsn::lib {

struct Responder::Shared {
    explicit Shared(Sink s) : sink(std::move(s)) {}
    ~Shared() {
        // Runs when the last copy goes; an exception leaving a destructor would end the process.
        if (!done.exchange(true) && sink) {
            try {
                sink(fail("The command ended without an answer"));
            } catch (...) {
            }
        }
    }
    Sink sink;
    std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

bool Responder::answer(Reply reply) const {
    if (!shared_ || shared_->done.exchange(true)) return false;
    if (shared_->sink) shared_->sink(std::move(reply));
    return true;
}

bool Responder::answered() const { return !shared_ || shared_->done.load(); }

}  // namespace tsn::lib
