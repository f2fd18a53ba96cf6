#include "runtime/parallel.hpp"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/forks.hpp"

namespace orvane {

namespace {

// A positive thread count from the environment variable `name` (OpenMP's
// variable may list one count per nesting level: the first one counts).
std::size_t threads_from_environment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && value > 0 ? static_cast<std::size_t>(value) : 0;
}

std::size_t default_threads() {
    for (const char* name : {"ORVANE_NUM_THREADS", "OMP_NUM_THREADS"})
        if (const std::size_t n = threads_from_environment(name)) return n;
    return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

// The limit and the arena that enforces it. The arena is only made once a
// loop goes parallel, so that a process that never runs one (or a forked
// child) never starts the scheduler's threads. Only the library's own loops
// run in it: the limit leaves other users of the scheduler in the process
// (numba's thread pool, for one) alone.
struct pool_limit {
    std::mutex mutex;
    std::atomic<std::size_t> threads{default_threads()};
    std::shared_ptr<tbb::task_arena> arena;  // with mutex held; replaced when the limit changes
};

pool_limit& limit() {
    // Never destroyed: loops may still run on other threads while the process exits.
    static pool_limit* const instance = new pool_limit;
    return *instance;
}

// Built when the library is loaded: the scheduler's one-time set-up (which
// default_threads() triggers) must not meet its first allocation failure in
// the middle of an operation, since it cannot recover from one.
const bool limit_ready = (limit(), true);

}  // namespace

std::size_t get_num_threads() {
    static_cast<void>(limit_ready);
    return detail::in_forked_child() ? 1 : limit().threads.load(std::memory_order_relaxed);
}

void set_num_threads(std::int64_t n) {
    if (n < 1) throw std::invalid_argument("The number of threads must be at least 1.");
    pool_limit& l = limit();
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (l.threads.exchange(static_cast<std::size_t>(n), std::memory_order_relaxed) == static_cast<std::size_t>(n))
        return;
    l.arena.reset();  // loops still running keep the old one until they end
}

namespace detail {

bool in_forked_child() { return fork_count() > 0; }

std::shared_ptr<tbb::task_arena> loop_arena() {
    pool_limit& l = limit();
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.arena) {
        const std::size_t threads = std::min<std::size_t>(l.threads.load(std::memory_order_relaxed), 1u << 16);
        // One slot for the calling thread, the others for the scheduler's workers.
        l.arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads), 1);
    }
    return l.arena;
}

}  // namespace detail

}  // namespace orvane
