// How much of the processors this process may run on other processes keep
// busy: the parallel loops run small loops on the calling thread alone when
// no core is left free for a worker.
//
// The estimate compares, over the last interval (at least 100 ms), the busy
// time the kernel counts for the usable processors (/proc/stat) with this
// process's own CPU time, and reads how long runnable tasks waited for a
// processor (/proc/pressure/cpu, where the kernel keeps it). Where neither
// is known (not Linux, no /proc), the machine counts as idle.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvane {

// Whether, over the last interval, other processes left less than one and a
// half of the usable processors free, or runnable tasks waited for a
// processor a quarter of the time or more. Cheap: the estimate is refreshed
// at most every 100 ms, by whichever thread asks first.
bool cores_busy_elsewhere();

namespace detail {

// Busy clock ticks (user, nice, system, irq, softirq, steal) summed over the
// per-processor lines "cpuN ..." of a /proc/stat text whose N is in `cpus`;
// lines that do not parse are skipped.
double busy_ticks(std::string_view proc_stat, const std::vector<bool>& cpus);

}  // namespace detail

}  // namespace orvane
