#pragma once
// Names the calling thread. The system keeps 15 characters of a name, so a longer one is cut
// there ("tessarindo-denoise" shows as "tessarindo-deno" in the process listing).

#include <pthread.h>

#include <string>
#include <string_view>

namespace tsn::dsp {

inline void name_this_thread(std::string_view name) {
    const std::string shown(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace tsn::dsp
