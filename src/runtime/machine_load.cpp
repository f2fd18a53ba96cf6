#include "runtime/machine_load.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace orvane {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto refresh_interval = std::chrono::milliseconds(100);
// Free processors below which a worker would share a core with another process.
constexpr double free_cores_for_a_worker = 1.5;
// Share of the time some runnable task waited for a processor above which the
// processors count as taken (every one of them had a task to run).
constexpr double stalled_share_when_busy = 0.25;

struct usage {
    double busy_ticks = 0.0;  // of the usable processors, every process
    double own_ticks = 0.0;   // of this process
    double ticks_per_second = 0.0;
    double stalled_us = -1.0;  // time some task waited for a processor (pressure stall information), or -1
    std::size_t usable = 0;
    bool known = false;
};

// The "some ... total=<us>" of /proc/pressure/cpu, or -1 where the kernel keeps none.
double cpu_stalled_us() {
    std::FILE* file = std::fopen("/proc/pressure/cpu", "r");
    if (file == nullptr) return -1.0;
    char line[256];
    double total = -1.0;
    if (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long us = 0;
        if (const char* at = std::strstr(line, "total="); std::strncmp(line, "some ", 5) == 0 && at != nullptr &&
                                                         std::sscanf(at, "total=%llu", &us) == 1)
            total = static_cast<double>(us);
    }
    std::fclose(file);
    return total;
}

#if defined(__linux__)
usage read_usage() {
    usage now;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return now;
    std::vector<bool> cpus(CPU_SETSIZE, false);
    for (int c = 0; c < CPU_SETSIZE; ++c) cpus[static_cast<std::size_t>(c)] = CPU_ISSET(c, &set);
    now.usable = static_cast<std::size_t>(CPU_COUNT(&set));
    std::FILE* file = std::fopen("/proc/stat", "r");
    if (file == nullptr) return now;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    rusage own{};
    if (ticks_per_second <= 0 || getrusage(RUSAGE_SELF, &own) != 0) return now;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    now.ticks_per_second = static_cast<double>(ticks_per_second);
    now.stalled_us = cpu_stalled_us();
    now.busy_ticks = detail::busy_ticks(text, cpus);
    now.own_ticks = (seconds(own.ru_utime) + seconds(own.ru_stime)) * now.ticks_per_second;
    now.known = true;
    return now;
}
#else
usage read_usage() { return {}; }
#endif

struct load_estimate {
    std::mutex mutex;
    std::atomic<bool> busy{false};
    std::atomic<clock_type::rep> next_refresh{0};
    usage last;
    clock_type::time_point last_time;
};

load_estimate& estimate() {
    static load_estimate* const instance = new load_estimate;  // never destroyed: loops may run at exit
    return *instance;
}

}  // namespace

bool cores_busy_elsewhere() {
    load_estimate& e = estimate();
    const clock_type::time_point now = clock_type::now();
    if (now.time_since_epoch().count() < e.next_refresh.load(std::memory_order_relaxed))
        return e.busy.load(std::memory_order_relaxed);
    const std::unique_lock<std::mutex> lock(e.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return e.busy.load(std::memory_order_relaxed);  // another thread refreshes it
    const usage current = read_usage();
    if (current.known && e.last.known) {
        const double elapsed = std::chrono::duration<double>(now - e.last_time).count();
        // What other processes got of the usable processors: an understatement
        // when this process took its share of a saturated machine, hence the
        // stall share beside it (tasks waiting for a processor).
        const double others = ((current.busy_ticks - e.last.busy_ticks) - (current.own_ticks - e.last.own_ticks)) /
                              (elapsed * current.ticks_per_second);
        const bool stalled = current.stalled_us >= 0.0 && e.last.stalled_us >= 0.0 &&
                             (current.stalled_us - e.last.stalled_us) / (elapsed * 1e6) >= stalled_share_when_busy;
        e.busy.store(stalled || static_cast<double>(current.usable) - others < free_cores_for_a_worker,
                     std::memory_order_relaxed);
    }
    e.last = current;
    e.last_time = now;
    e.next_refresh.store((now + refresh_interval).time_since_epoch().count(), std::memory_order_relaxed);
    return e.busy.load(std::memory_order_relaxed);
}

namespace detail {

double busy_ticks(std::string_view proc_stat, const std::vector<bool>& cpus) {
    double busy = 0.0;
    while (!proc_stat.empty()) {
        const std::size_t end = std::min(proc_stat.find('\n'), proc_stat.size());
        const std::string line(proc_stat.substr(0, end));
        proc_stat.remove_prefix(std::min(end + 1, proc_stat.size()));
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;  // the total line "cpu ...", or another counter
        unsigned cpu = 0;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::sscanf(line.c_str(), "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                        &idle, &iowait, &irq, &softirq, &steal) < 8)
            continue;  // a short line
        if (cpu < cpus.size() && cpus[cpu])
            busy += static_cast<double>(user + nice + system + irq + softirq + steal);
    }
    return busy;
}

}  // namespace detail

}  // namespace orvane
