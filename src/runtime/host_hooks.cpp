/*
 * Keeps one process-wide warning handler, which the setter replaces and each warning reads without
 * a lock.
 */
#include "runtime/host_hooks.hpp"

#include <cstdio>
#include <utility>

namespace orvane {

namespace {

warning_handler& installed_warning_handler() {
    // Constructed on first use, so callers running during static initialisation find it ready.
    static warning_handler handler;
    return handler;
}

}  // namespace

void set_warning_handler(warning_handler handler) { installed_warning_handler() = std::move(handler); }

void warn(const std::string& message) {
    if (const warning_handler& handler = installed_warning_handler()) return handler(message);
    std::printf("Warning: %s\n", message.c_str());
    std::fflush(stdout);
}

}  // namespace orvane
