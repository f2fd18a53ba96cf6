// Allocation failures inside the parallel loops of real operations reach the
// caller as std::bad_alloc and leave the operation's inputs as they were.
//
// The global operator new of this test program can be armed to let k
// allocations through and fail the next one, on whichever thread asks. Each
// operation below runs on enough signals to go parallel, once for every k
// until a run completes without an injected failure, so every allocation the
// operation makes (before, inside and after its loops) fails once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "dataset/sam_dataset.hpp"
#include "dsp/preprocessing.hpp"
#include "scan/sam_scan.hpp"
#include "storage/h5sam.hpp"

namespace {

// Shared by every thread in the program, so k counts allocations overall and not per thread.
std::atomic<long long> allocations_before_failure{-1};  // -1: never fail
// Tells a run that met the failure from one that finished before reaching it, even if the
// operation swallowed the error.
std::atomic<bool> failure_injected{false};

// Counts down on each call and fails the one that finds zero. With k = 2 the first two calls leave
// 1 and 0, and the third moves the counter to -1 and throws. From then on the counter is negative
// and every call passes, so exactly one allocation fails per arming.
void* allocate_or_fail(std::size_t size) {
    long long left = allocations_before_failure.load(std::memory_order_relaxed);
    // A failed exchange reloads left, so threads racing here each take a different number, and
    // only one of them can see zero.
    while (left >= 0 && !allocations_before_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        failure_injected = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like a lack of memory, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// The nothrow forms must report failure as null. An exception leaving this noexcept function would
// end the program.
void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate_or_fail(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Replacing these operators affects the whole program, the test framework included, so the counter
// must be armed only around the code under test.
void* operator new(std::size_t size) { return allocate_or_fail(size); }
void* operator new[](std::size_t size) { return allocate_or_fail(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
// Memory from the operators above comes from malloc, so every matching delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// Fails allocation number k (counting from 0) made while it is alive.
class failing_allocation {
public:
    explicit failing_allocation(long long k) {
        // Cleared before arming. In the other order, a failure on another thread in between would
        // be erased.
        failure_injected = false;
        allocations_before_failure = k;
    }
    // A copy would disarm the counter when it dies, while the original is still meant to be
    // active.
    failing_allocation(const failing_allocation&) = delete;
    failing_allocation& operator=(const failing_allocation&) = delete;
    ~failing_allocation() { allocations_before_failure = -1; }
};

// Runs run(input) on a fresh copy of `original` with allocation k failing, for
// k = 0, 1, ... until a run meets no injected failure. A run either throws
// std::bad_alloc, after which unchanged(input) must hold, or completes, after
// which succeeded(input) must hold. Returns the number of runs.
template <class Input, class Run, class Unchanged, class Succeeded>
long long sweep_allocation_failures(const Input& original, Run run, Unchanged unchanged, Succeeded succeeded) {
    // An operation with five allocations fails for k = 0 to 4, then completes untouched at k = 5,
    // and the sweep returns 6.
    for (long long k = 0;; ++k) {
        // Copied before arming, so the allocations of the copy are not counted.
        Input input = original;
        bool threw = false;
        bool injected = false;
        {
            // Lives only for the run. The checks below allocate too, and an armed counter could
            // fail inside them.
            const failing_allocation failure(k);
            try {
                run(input);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            injected = failure_injected;
        }
        if (threw) {
            // A bad_alloc without an injected failure would be a real shortage or an error of the
            // operation's own.
            EXPECT_TRUE(injected) << "allocation " << k;
            EXPECT_TRUE(unchanged(input)) << "input changed by the failure of allocation " << k;
        } else {
            // An operation may absorb the failure and still complete, but then its result must be
            // right, and the sweep goes on to the next k.
            EXPECT_TRUE(succeeded(input)) << "wrong result with allocation " << k << " failing";
            if (!injected) return k + 1;
        }
        // Stops at the first broken k, since later ones would mostly repeat the same report.
        if (::testing::Test::HasFailure()) return k + 1;
    }
}

// 512 signals of 96 samples, labels and starts: enough work for the loops of
// the costliest operations (medians, envelopes, spectra) to go parallel.
sam_scan parallel_scan() {
    // The fill formula gives values from -125 to 125, varied by row and column but the same in
    // every run.
    array2d<std::int8_t> data(512, 96);
    for (std::size_t r = 0; r < data.rows(); ++r)
        for (std::size_t c = 0; c < data.cols(); ++c)
            data(r, c) = static_cast<std::int8_t>((r * 37 + c * c * 11) % 251 - 125);
    // The grid of 32 x 16 matches the 512 signals.
    sam_header header(32, 16, 96, 100.0, 40, 12.5, false, true, "echo", "", "", "cell", 1, {});
    std::vector<std::int8_t> values(512);
    // Labels cycle through 0, 1 and 2, one for each of the three names given below.
    for (std::size_t r = 0; r < values.size(); ++r) values[r] = static_cast<std::int8_t>(r % 3);
    std::vector<std::int32_t> starts(512);
    for (std::size_t r = 0; r < starts.size(); ++r) starts[r] = static_cast<std::int32_t>(r % 5);
    return sam_scan::from_data(std::move(data), header, shared_vector<std::int32_t>(std::move(starts)),
                               sam_labels(std::move(values), {"healthy", "a", "b"}));
}

bool same_scan(const sam_scan& a, const sam_scan& b) {
    // The sizes are compared first, because std::equal reads as many elements from b as a holds.
    return a.data.rows() == b.data.rows() && a.data.cols() == b.data.cols() &&
           std::equal(a.data.data(), a.data.data() + a.data.size(), b.data.data()) && a.header == b.header &&
           a.samlabels.labels == b.samlabels.labels && a.samlabels.label_names == b.samlabels.label_names &&
           a.starts == b.starts && a.path == b.path;
}

template <class T>
bool same_array(const array2d<T>& a, const array2d<T>& b) {
    // Equality is exact, which works because both sides come from the same computation on the same
    // input.
    return a.rows() == b.rows() && a.cols() == b.cols() && std::equal(a.data(), a.data() + a.size(), b.data());
}

using scan_operation = std::function<void(sam_scan&)>;

// The name becomes the suffix of the generated test, so it must be unique and made of letters,
// digits and underscores.
struct named_scan_operation {
    const char* name;
    scan_operation run;
};

class ScanOperationUnderAllocationFailure : public ::testing::TestWithParam<named_scan_operation> {};

}  // namespace

TEST_P(ScanOperationUnderAllocationFailure, FailsWithBadAllocAndLeavesTheScan) {
    const sam_scan original = parallel_scan();
    sam_scan expected = original;
    // Runs once with nothing armed, to get the result that every completed run must match.
    GetParam().run(expected);
    const long long runs = sweep_allocation_failures(
        original, GetParam().run, [&](const sam_scan& s) { return same_scan(s, original); },
        [&](const sam_scan& s) { return same_scan(s, expected); });
    // A single run would mean that no allocation was ever hit, and the test would have proved
    // nothing.
    EXPECT_GT(runs, 1);
}

// Operations that change the scan are checked against the changed scan. The images and spectra
// entries drop their results, so for them the scan must simply stay as it was. In
// time_range_select the assignment comes after the call, so a throw inside the call leaves s
// alone.
INSTANTIATE_TEST_SUITE_P(
    Operations, ScanOperationUnderAllocationFailure,
    ::testing::Values(
        named_scan_operation{"decimate", [](sam_scan& s) { s.downsample(2, sam_scan::downsample_mode::decimate); }},
        named_scan_operation{"median", [](sam_scan& s) { s.downsample(3, sam_scan::downsample_mode::median); }},
        named_scan_operation{"mean", [](sam_scan& s) { s.downsample(4, sam_scan::downsample_mode::mean); }},
        named_scan_operation{"zgate", [](sam_scan& s) { s.zgate(0.4, 32); }},
        named_scan_operation{"rotate", [](sam_scan& s) { s.rotate(90); }},
        named_scan_operation{"time_range_select", [](sam_scan& s) { s = s.time_range_select(50.0, 500.0); }},
        named_scan_operation{"images", [](sam_scan& s) {
                                 s.image_absmax();
                                 s.image_power();
                                 s.normalized_data();
                             }},
        named_scan_operation{"spectra", [](sam_scan& s) {
                                 s.stft(16, 8);
                                 s.psd(16, 8);
                             }}),
    [](const ::testing::TestParamInfo<named_scan_operation>& info) { return std::string(info.param.name); });

TEST(PreprocessingUnderAllocationFailure, PrimitivesFailWithBadAlloc) {
    const sam_scan scan = parallel_scan();
    array2d<float> signals(scan.data.rows(), scan.data.cols());
    for (std::size_t i = 0; i < signals.size(); ++i) signals.data()[i] = scan.data.data()[i];
    const array2d<float> original = signals;
    const std::vector<std::function<array2d<float>(array2d_view<float>)>> primitives = {
        [](array2d_view<float> x) { return preprocessing::savgol(x, 7, 2); },
        [](array2d_view<float> x) { return preprocessing::medfilt(x, 5); },
        [](array2d_view<float> x) { return preprocessing::bp(x, 5e6, 20e6, 100e6); },
        [](array2d_view<float> x) { return preprocessing::envelope(x); },
        [](array2d_view<float> x) { return preprocessing::normalize(x, "zscore"); },
    };
    for (const auto& primitive : primitives) {
        const array2d<float> expected = primitive(signals.view());
        array2d<float> result;
        // The result is captured outside the sweep and looked at only after a completed run, so a
        // value left from an earlier k is never mistaken for a new one.
        sweep_allocation_failures(
            signals, [&](const array2d<float>& x) { result = primitive(x.view()); },
            [&](const array2d<float>& x) { return same_array(x, original); },
            [&](const array2d<float>&) { return same_array(result, expected); });
    }
}

TEST(DatasetUnderAllocationFailure, FailedPreprocessKeepsX) {
    std::vector<sam_scan> scans{parallel_scan(), parallel_scan()};
    // Two scans of 512 signals each go into the dataset, which doubles the rows the loops work on.
    const sam_dataset original(std::move(scans), 0.5f, std::nullopt);
    sam_dataset expected = original;
    preprocess_params params;
    params.window = 9;
    expected.preprocess("moving_average", params);
    // Only X is compared, before and after, since it holds the values that preprocessing replaces.
    sweep_allocation_failures(
        original, [&](sam_dataset& d) { d.preprocess("moving_average", params); },
        [&](const sam_dataset& d) { return same_array(d.X, original.X); },
        [&](const sam_dataset& d) { return same_array(d.X, expected.X); });
}

TEST(WriteUnderAllocationFailure, FailedWriteKeepsTheTargetAndLeavesNoTemporaryFile) {
    const fs::path folder = fs::temp_directory_path() / "orvane_parallel_errors_write";
    // Leftovers from an aborted run would upset the count of files below.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path target = folder / "scan.h5sam";
    sam_scan small = parallel_scan();
    // A smaller scan than the replacement, so the old and new files cannot be mistaken for each
    // other.
    small.downsample(4, sam_scan::downsample_mode::sample);
    small.to_h5sam(target);
    // Reads the whole file back, so that even one changed byte in the target is noticed.
    const auto bytes = [&] {
        std::ifstream in(target, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    // Enough rows of chunks that they are deflated in parallel.
    array2d<std::int8_t> big(4096, 512);
    for (std::size_t i = 0; i < big.size(); ++i) big.data()[i] = static_cast<std::int8_t>(i * 7919 % 253);
    const sam_scan replacement = sam_scan::from_data(std::move(big), sam_header(64, 64, 512, 100.0, 0, 1.0, false,
                                                                                 true, "", "", "", "", 1, {}));
    const auto only_target = [&] {
        // Exactly one entry may remain, so a temporary file left beside the target fails the
        // check.
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1;
    };
    const auto restore = [&] { std::ofstream(target, std::ios::binary | std::ios::trunc) << before; };
    sweep_allocation_failures(
        replacement, [&](sam_scan& s) { s.to_h5sam(target); },
        [&](const sam_scan&) { return bytes() == before && only_target(); },
        [&](const sam_scan&) {
            // Compared before restoring, because restoring overwrites the very file being checked.
            const bool written = same_array(read_h5sam(target).data, replacement.data) && only_target();
            // A completed run has replaced the small file, and without this step the next failing
            // run would be compared with the wrong bytes.
            restore();  // the next runs replace the small file again
            return written;
        });
    fs::remove_all(folder);
}
