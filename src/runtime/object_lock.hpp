// The reader/writer lock of one object (a scan, a dataset).
//
// Operations that only read the object share it; operations that replace or
// change its members (a lazy load included) hold it alone. The library itself
// never takes it: the caller that runs operations from several threads does.
// Copying or moving the object gives the copy a lock of its own.
//
// A process forked while another thread held the lock would wait for it
// forever (that thread does not exist in the child): the first use in a child
// gives the object a fresh lock.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "runtime/forks.hpp"

namespace orvane {

namespace detail {

// Serialises the renewal of object locks in a forked child; renewed itself in
// every child (a parent's thread may have held it at the fork).
inline std::mutex object_lock_renewal;
inline const bool object_lock_renewal_reset = pthread_atfork(nullptr, nullptr, [] {
    new (&object_lock_renewal) std::mutex();
}) == 0;

}  // namespace detail

class object_lock {
public:
    object_lock() = default;
    object_lock(const object_lock&) noexcept {}
    object_lock& operator=(const object_lock&) noexcept { return *this; }

    std::shared_mutex& mutex() const noexcept {
        const unsigned forks = fork_count();
        if (forks_.load(std::memory_order_acquire) != forks) {
            const std::lock_guard<std::mutex> renewal(detail::object_lock_renewal);
            if (forks_.load(std::memory_order_relaxed) != forks) {
                new (&mutex_) std::shared_mutex();  // the parent's holders do not exist here
                forks_.store(forks, std::memory_order_release);
            }
        }
        return mutex_;
    }

private:
    mutable std::shared_mutex mutex_;
    mutable std::atomic<unsigned> forks_{fork_count()};
};

}  // namespace orvane
