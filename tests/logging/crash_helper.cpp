// Crashes on purpose for the fatal-capture test:
//   crash_helper DSN segv|throw on|off
#include "infrastructure/crash/crash_reports.hpp"
#include "infrastructure/log/flags.hpp"

#include <cstring>
#include <stdexcept>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto dsn = tsn::crash::Dsn::parse(argv[1]);
    if (!dsn) return 2;
    tsn::log::INSTALL_ID.set("5d0c7f3e-2b1a-4c8e-9f00-123456789abc");
    tsn::log::ERROR_REPORTS_ENABLED = std::strcmp(argv[3], "on") == 0;
    auto guard = tsn::crash::start_crash_reports(tsn::crash::client_options(*dsn));
    if (std::strcmp(argv[2], "segv") == 0) {
        volatile int* p = nullptr;
        *p = 1;
    }
    throw std::runtime_error("the mixer fell over");
}
