// The reader/writer lock of one object (a scan, a dataset).
//
// Operations that only read the object share it; operations that replace or
// change its members (a lazy load included) hold it alone. The library itself
// never takes it: the caller that runs operations from several threads does.
// Copying or moving the object gives the copy a lock of its own.
#pragma once

#include <shared_mutex>

namespace orvane {

class object_lock {
public:
    object_lock() = default;
    object_lock(const object_lock&) noexcept {}
    object_lock& operator=(const object_lock&) noexcept { return *this; }

    std::shared_mutex& mutex() const noexcept { return mutex_; }

private:
    mutable std::shared_mutex mutex_;
};

}  // namespace orvane
