#pragma once
// Commands that the self-test page (selftest/) calls, for the desktop tests and the harness:
//   selftest_paths   {refused, allowed, allowedText, clipboard, clickLinks}: a file outside and one
//                    inside the local-file scope, the expected clipboard text, whether to click links
//   selftest_echo    answers its `value`
//   selftest_emit    emits "selftest-ping" {n} `count` times from another thread
//   selftest_fail    rejects with "selftest failure"
//   selftest_report  hands the page's results to `on_report`
// Every other name goes on to `next`.

#include "platform/desktop/bridge.hpp"

namespace tsn::desktop {

struct SelftestSetup {
    std::string refused_path;
    std::string allowed_path;
    std::string allowed_text;
    std::string clipboard;  // the clipboard text the page should read; empty: not checked
    bool click_links = false;  // the page clicks links that the system browser should open
    std::function<void(std::string_view event, std::string payload)> emit;
    std::function<void(const nlohmann::json& report)> on_report;
};

CommandSink selftest_sink(SelftestSetup setup, CommandSink next);

}  // namespace tsn::desktop
