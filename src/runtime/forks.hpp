// What a process made by fork() knows about the fork.
//
// Only the thread that called fork() lives on in the child: locks that other
// threads held stay held, and work they were doing never finishes. Mechanisms
// that own such state compare the fork count they saw when they took it with
// the current one and let go of it in the child instead of waiting for it.
#pragma once

#include <pthread.h>

#include <atomic>

namespace orvane {

namespace detail {

inline std::atomic<unsigned> forks_seen{0};
inline const bool fork_counter_registered =
    pthread_atfork(nullptr, nullptr, [] { forks_seen.fetch_add(1, std::memory_order_relaxed); }) == 0;

}  // namespace detail

// How many forks lie between the process that loaded the library and this
// one (0 in that process itself).
inline unsigned fork_count() { return detail::forks_seen.load(std::memory_order_relaxed); }

}  // namespace orvane
