#pragma once
// Stack traces of the calling thread in the form error reports carry: frames oldest first, each
// with its instruction address and, where the loader knows them, the function and its module.

#include "json/json_text.hpp"

#include <cstddef>
#include <string>

namespace tsn::crash {

// Up to `max` (at most 128) return addresses of the caller, innermost first. Safe in a signal handler
// once `prepare_stack_traces` has run.
std::size_t capture_addresses(void** out, std::size_t max);
void prepare_stack_traces();

// {"frames": [...]} from innermost-first addresses. Leading frames of the logging and reporting
// code itself are left out.
json::Value stack_trace_json(void* const* addresses, std::size_t count);
json::Value current_stack_trace();

// The readable form of a mangled C++ name; the name itself when it is not one.
std::string demangle(const char* name);

}  // namespace tsn::crash
