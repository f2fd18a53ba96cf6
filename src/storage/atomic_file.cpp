#include "storage/atomic_file.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/forks.hpp"
#include "runtime/host_hooks.hpp"
#include "runtime/interrupt.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void write_refused(const char* operation, const fs::path& original, const std::string& detail) {
    throw_storage_error(operation, original, detail);
}

// The file a write to `target` replaces: symbolic links are followed (a
// dangling one to where it points, as open() would create the file). Refused:
// a loop of links, and anything that exists but is not a regular file
// (a device, a FIFO, a folder), which a rename would destroy.
fs::path resolve_write_target(const char* operation, const fs::path& target) {
    constexpr int max_links = 40;  // as the kernel's own limit on path resolution
    fs::path path = target;
    for (int links = 0; links <= max_links; ++links) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return path;  // created here (or refused by the write if its folder is missing)
            write_refused(operation, target, errno_text(errno));
        }
        if (S_ISREG(info.st_mode)) return path;
        if (!S_ISLNK(info.st_mode)) write_refused(operation, target, "not a regular file: " + narrow_path(path));
        std::error_code ec;
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) write_refused(operation, target, errno_text(ec.value()));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    write_refused(operation, target, errno_text(ELOOP));
}

// ---- temporary files --------------------------------------------------------------
//
// A named temporary file is ".<target name>.<host>.<pid>.<16 hex digits>.tmp"
// (the target's name shortened when long):
// hidden, never with the target's extension, and telling which process on
// which machine wrote it, so that one left by a killed writer can be removed
// by a later write into the same folder while a live writer's never is.

std::string host_tag() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "host";
    std::string tag;
    for (const char* c = name; *c && tag.size() < 32; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') tag += *c;
    return tag.empty() ? "host" : tag;
}

// At most this many bytes of the target's name go into a temporary name, so
// that any name the folder accepts (up to 255 bytes) can be written.
constexpr std::size_t temporary_name_part = 96;

// The target's name cut to temporary_name_part bytes, never inside a UTF-8
// character.
std::string shortened_name(const std::string& name) {
    if (name.size() <= temporary_name_part) return name;
    std::size_t end = temporary_name_part;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    return name.substr(0, end);
}

// 16 hex digits that no other call in this process gets: a per-call counter
// scrambled by a bijection (so distinct counts stay distinct) keyed by a seed
// drawn once per process. Threads writing the same target never collide.
std::string unique_suffix() {
    static const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    static std::atomic<std::uint64_t> calls{0};
    std::uint64_t z = calls.fetch_add(1, std::memory_order_relaxed) + seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(z));
    return suffix;
}

fs::path temporary_sibling(const fs::path& target) {
    return target.parent_path() / ("." + shortened_name(target.filename().string()) + "." + host_tag() + "." +
                                   std::to_string(::getpid()) + "." + unique_suffix() + ".tmp");
}

// The writer process of a temporary file named by temporary_sibling on this
// machine; 0 for any other name.
pid_t temporary_file_writer(const std::string& name) {
    const std::string end = ".tmp";
    if (name.size() < 2 + 16 + 2 * end.size() || name[0] != '.' ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    const std::string stem = name.substr(0, name.size() - end.size());  // ".<target>.<host>.<pid>.<hex>"
    const std::size_t hex_dot = stem.rfind('.');
    if (hex_dot == std::string::npos || stem.size() - hex_dot - 1 != 16) return 0;
    const std::size_t pid_dot = stem.rfind('.', hex_dot - 1);
    if (pid_dot == std::string::npos || pid_dot == 0) return 0;
    const std::string pid = stem.substr(pid_dot + 1, hex_dot - pid_dot - 1);
    const std::size_t host_dot = stem.rfind('.', pid_dot - 1);
    if (host_dot == std::string::npos || host_dot == 0 || stem.substr(host_dot + 1, pid_dot - host_dot - 1) != host_tag())
        return 0;
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(pid));
}

// Removes the temporary files that writers on this machine which no longer
// run (killed ones) left in `folder`. Best effort.
void remove_stale_temporaries(const fs::path& folder) {
    // POSIX calls rather than std::filesystem::directory_iterator, whose
    // non-throwing constructor ends the process when it runs out of memory.
    const std::string where = folder.empty() ? std::string(".") : narrow_path(folder);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(where.c_str()), ::closedir);
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const pid_t writer = temporary_file_writer(entry->d_name);
        if (writer <= 0 || writer == ::getpid() || ::kill(writer, 0) == 0 || errno != ESRCH) continue;
        const std::string path = where + "/" + entry->d_name;
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    }
}

// A file of the write (its temporary file, its lock file) could not be
// created in `folder`.
[[noreturn]] void creation_refused(const char* operation, const fs::path& original, const fs::path& folder, int error) {
    if (error == ENOENT || error == ENOTDIR) write_refused(operation, original, errno_text(error));
    write_refused(operation, original,
                  "cannot create a temporary file in " + narrow_path(folder) + ": " + errno_text(error));
}

// The file a write fills before it replaces the target: a named temporary
// sibling, created empty here and removed unless committed. (An unnamed file,
// O_TMPFILE, would leave nothing behind a killed writer, but HDF5 resolves
// the name of every file it opens through realpath(), which fails for one.)
class temporary_file {
public:
    temporary_file(const char* operation, const fs::path& original, const fs::path& target) {
        remove_stale_temporaries(target.parent_path());
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        name_ = temporary_sibling(target);  // everything that may throw comes before the file exists
        const int fd = ::open(name_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            name_.clear();
            creation_refused(operation, original, folder, error);
        }
        ::close(fd);
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    // The path the writer opens, to create the file's contents (truncating).
    const fs::path& path() const { return name_; }

    // Replaces the target by the written file in one step; the file keeps
    // the permissions of the target it replaces.
    void commit(const fs::path& target) {
        struct stat info;
        if (::stat(target.c_str(), &info) == 0) ::chmod(name_.c_str(), info.st_mode & 07777);  // not worth losing the write
        fs::rename(name_, target);
        name_.clear();
    }

private:
    fs::path name_;
};

// ---- the writers' lock ------------------------------------------------------------

// The lock file of the writers of `real_target` (the file a write replaces):
// ".<name>.lock" beside it, the name shortened as for temporary files.
// The folder is named by its canonical path, so that every spelling of the
// file (relative, absolute, through a linked folder) leads to one lock.
fs::path lock_file_of(const fs::path& real_target) {
    const fs::path folder = real_target.parent_path().empty() ? fs::path(".") : real_target.parent_path();
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) canonical = absolute_path(folder);
    return canonical / ("." + shortened_name(real_target.filename().string()) + ".lock");
}

// The locks this process holds, by lock file: the thread holding each, how
// many guards of that thread share it, and the locked descriptor. fcntl()
// locks belong to a process, so threads of one process take turns here; they
// are not inherited by fork(), and a child starts with a registry of its own
// (the parent's one may have been locked by a thread the child does not have).
struct held_lock {
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
};

struct lock_registry {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, held_lock> held;
    unsigned forks = fork_count();
    lock_registry* abandoned = nullptr;  // the parent's, kept reachable (never touched)
};

lock_registry& registry() {
    static std::atomic<lock_registry*> current{new lock_registry};  // never freed: a child may abandon one
    lock_registry* r = current.load();
    if (r->forks != fork_count()) {
        auto* fresh = new lock_registry;
        fresh->abandoned = r;
        if (current.compare_exchange_strong(r, fresh)) return *fresh;
        delete fresh;  // another thread of this child replaced it first
    }
    return *r;
}

[[noreturn]] void refuse_busy(const char* operation, const fs::path& original, std::chrono::milliseconds waited) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waited.count()) / 1000.0);
    throw file_busy_error(storage_error_text(operation, original, std::string("file is being written by another process (waited ") +
                                                                      seconds + " s)"));
}

// Tells, once, that a writer waits for another one.
class wait_notice {
public:
    explicit wait_notice(const fs::path& original) : original_(original) {}
    void waited(std::chrono::steady_clock::duration elapsed) {
        if (told_ || elapsed < std::chrono::milliseconds(500)) return;
        told_ = true;
        const auto bound = std::chrono::duration_cast<std::chrono::seconds>(write_lock_wait()).count();
        warn(narrow_path(original_) + " is being written by another process; waiting up to " +
             std::to_string(bound) + " s for it to finish.");
    }

private:
    fs::path original_;
    bool told_ = false;
};

// try_lock_file's answer for a file system that keeps no locks.
constexpr int no_locking = -2;

// Locks `lock_path` for this process: returns the locked descriptor, -1
// when another process holds the lock, no_locking when the file system
// cannot lock (the write then goes ahead unlocked, with a warning: refusing
// every write there would leave its files unwritable). The lock is only good
// while the name still leads to the locked file (a holder removes it on
// release, and a new one may have been created since): otherwise it is let
// go and taken again.
int try_lock_file(const char* operation, const fs::path& original, const fs::path& lock_path, const fs::path& folder) {
    for (;;) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) creation_refused(operation, original, folder, errno);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &whole) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EACCES || error == EAGAIN) return -1;
            if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) {
                ::unlink(lock_path.c_str());  // nobody can hold it
                return no_locking;
            }
            throw_storage_error(operation, original,
                                "cannot lock " + narrow_path(lock_path) + ": " + errno_text(error));
        }
        struct stat locked, named;
        if (::fstat(fd, &locked) == 0 && ::stat(lock_path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return fd;
        ::close(fd);  // released and removed by its holder meanwhile: lock the file the name leads to now
    }
}

// The rename would replace even a file the caller may not write to; such a
// file is refused exactly as writing it in place would be.
void require_writable_if_present(const char* operation, const fs::path& original, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return;
    std::FILE* probe = std::fopen(target.c_str(), "r+b");  // opens without changing anything
    if (probe) {
        std::fclose(probe);
        return;
    }
    const int error = errno;
    throw_storage_error(operation, original,
                        error == EACCES ? "permission denied: the file may not be replaced (check its permissions)"
                                        : std::string(std::strerror(error)));
}

// The temporary file goes into the target's folder, which must exist and be
// writable; said in words before HDF5 fails to create the file.
void require_writable_folder(const char* operation, const fs::path& original, const fs::path& target) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw_storage_error(operation, original, "the folder " + narrow_path(folder) + " does not exist");
    if (::access(folder.c_str(), W_OK | X_OK) != 0 && errno == EACCES)
        throw_storage_error(operation, original,
                            "cannot create a temporary file in " + narrow_path(folder) + ": permission denied");
}

}  // namespace

std::chrono::milliseconds write_lock_wait() {
    constexpr std::chrono::milliseconds fallback(60000);
    const char* text = std::getenv("ORVANE_WRITE_LOCK_WAIT");
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 1e7) return fallback;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

write_lock::write_lock(const char* operation, const fs::path& target) {
    const fs::path real_target = resolve_write_target(operation, target);
    const fs::path folder = real_target.parent_path().empty() ? fs::path(".") : real_target.parent_path();
    const fs::path lock_path = lock_file_of(real_target);
    key_ = lock_path.native();
    lock_registry& locks = registry();
    const std::thread::id me = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds bound = write_lock_wait();
    wait_notice notice(target);
    {
        // Threads of this process first take turns among themselves.
        std::unique_lock<std::mutex> guard(locks.mutex);
        for (;;) {
            const auto found = locks.held.find(key_);
            if (found == locks.held.end()) break;
            if (found->second.owner == me) {
                ++found->second.depth;
                return;
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= bound) refuse_busy(operation, target, bound);
            locks.released.wait_for(guard, std::chrono::milliseconds(20));
            guard.unlock();
            notice.waited(elapsed);
            interruption_point();
            guard.lock();
        }
        locks.held[key_] = held_lock{me, 1, -1};
    }
    const auto give_up = [&] {
        const std::lock_guard<std::mutex> guard(locks.mutex);
        locks.held.erase(key_);
        locks.released.notify_all();
    };
    try {
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            const int fd = try_lock_file(operation, target, lock_path, folder);
            if (fd == no_locking) {
                warn("the file system of " + narrow_path(folder) + " keeps no locks: " + narrow_path(target) +
                     " is written without excluding other writers.");
                return;  // held in this process only; no descriptor
            }
            if (fd >= 0) {
                const std::lock_guard<std::mutex> guard(locks.mutex);
                locks.held[key_].fd = fd;
                return;
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= bound) refuse_busy(operation, target, bound);
            notice.waited(elapsed);
            interruption_point();
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    } catch (...) {
        give_up();
        throw;
    }
}

write_lock::~write_lock() {
    lock_registry& locks = registry();
    const std::lock_guard<std::mutex> guard(locks.mutex);
    const auto found = locks.held.find(key_);
    if (found == locks.held.end() || --found->second.depth > 0) return;
    if (found->second.fd >= 0) {
        ::unlink(key_.c_str());  // before the release: a waiter that locks the removed file takes the new one
        ::close(found->second.fd);
    }
    locks.held.erase(found);
    locks.released.notify_all();
}

std::optional<file_identity> identity_of(const fs::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    file_identity id;
    id.device = static_cast<std::uint64_t>(info.st_dev);
    id.inode = static_cast<std::uint64_t>(info.st_ino);
    id.size = static_cast<std::uint64_t>(info.st_size);
    id.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return id;
}

fs::path absolute_path(const fs::path& path) {
    if (path.empty() || path.is_absolute()) return path;
    std::error_code ec;
    fs::path absolute = fs::current_path(ec);
    if (ec) return path;
    // "." parts are dropped; ".." parts are kept ("link/.." is not always ".").
    for (const fs::path& part : path)
        if (part != ".") absolute /= part;
    return absolute;
}

void write_file_atomically(const char* operation, const fs::path& target,
                           const std::function<void(const fs::path& temp)>& write) {
    const fs::path real_target = resolve_write_target(operation, target);
    require_writable_folder(operation, target, real_target);
    require_writable_if_present(operation, target, real_target);
    const write_lock lock(operation, target);
    temporary_file temp(operation, target, real_target);
    try {
        with_storage_errors(operation, target, [&] { write(temp.path()); });
        temp.commit(real_target);
    } catch (const fs::filesystem_error& error) {
        throw_storage_error(operation, target, error.code().message());
    }
}

namespace {

// The last reference to a file being written; its close is the real one.
// Everything is flushed before the close, so that a failure to write (a full
// disk) surfaces before it. After a failure the file is closed all the same,
// with its descriptor first pointed at a file in memory: HDF5 then writes
// its remaining bookkeeping there and lets go of the file, where it would
// otherwise fail again on the full disk and keep the file open, dirty, until
// the process exits (where HDF5 1.10 crashes on it). A close is never
// attempted twice: HDF5 1.10 also crashes on a file whose close failed.
struct output_file_reference {
    hid_t id = H5I_INVALID_HID;
    ~output_file_reference() {
        if (id < 0) return;
        void* handle = nullptr;
        const int memory = ::memfd_create("orvane-abandoned-write", MFD_CLOEXEC);
        if (memory >= 0 && H5Fget_vfd_handle(id, H5P_DEFAULT, &handle) >= 0 && handle)
            ::dup2(memory, *static_cast<int*>(handle));
        if (memory >= 0) ::close(memory);
        // A file size limit (the other way a write runs out of room) applies to
        // the file in memory too: lifted to its hard value for this close.
        struct rlimit limit;
        const bool limited = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != limit.rlim_max;
        if (limited) {
            const struct rlimit lifted = {limit.rlim_max, limit.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &lifted);
        }
        H5Fclose(id);
        if (limited) ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    void close() {
        check_h5(H5Fflush(id, H5F_SCOPE_LOCAL), "H5Fflush");
        check_h5(H5Fclose(std::exchange(id, H5I_INVALID_HID)), "H5Fclose");
    }
};

H5::FileAccPropList without_chunk_cache() {
    H5::FileAccPropList access;
    access.setCache(0, 0, 0, 1.0);
    return access;
}

}  // namespace

void write_h5_file_atomically(const char* operation, const fs::path& target,
                              const std::function<void(H5::H5File& file)>& fill) {
    write_file_atomically(operation, target, [&](const fs::path& temp) {
        output_file_reference last;
        const H5::FileAccPropList access = without_chunk_cache();
        last.id = H5Fcreate(narrow_path(temp).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.getId());
        check_h5(last.id, "H5Fcreate");  // before any other HDF5 call, which would clear the error stack
        {
            H5::H5File file(last.id);  // takes a reference of its own
            fill(file);
        }  // the wrapper only drops its own reference
        last.close();
    });
}

}  // namespace orvane
