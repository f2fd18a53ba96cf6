// Writers that never destroy a good file: a temporary sibling renamed over
// the target only once everything was written.
#pragma once

#include <H5Cpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

// ---- writers of one file take turns -------------------------------------------------
//
// Every write that replaces a file (and every read-modify-write of one) holds
// an advisory lock for the whole check -> write -> rename: a lock file
// ".<name>.lock" beside the file written (after symbolic links), locked with
// fcntl(F_SETLK). The kernel drops the lock when its holder dies, so a killed
// writer never blocks the next one; the lock file is removed by its holder on
// release. Readers never take it: they see the old file or the new one whole.

// Raised when the lock stays held by another process for longer than
// write_lock_wait(): "<operation>(<path>): file is being written by another
// process (waited <s> s)".
struct file_busy_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raised by a write that was told the state the file had when it was read,
// when the file on disk is no longer in that state: nothing is written.
struct file_changed_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How long a writer waits for another process's lock on the same file before
// it is refused: 60 s, or the seconds in the environment variable
// ORVANE_WRITE_LOCK_WAIT (0: refuse at once). A writer waiting longer than
// half a second says so once, through the warning hook.
std::chrono::milliseconds write_lock_wait();

// The lock of the writers of `target`, held for the guard's lifetime. Taken
// again by the thread that holds it, it nests (an operation that locks a file
// and then calls an atomic writer of it holds one lock); other threads of
// the same process wait as other processes do. Waiting checks for
// interruption (Ctrl-C). Errors: file_busy_error as above, and the storage
// error form when the lock file cannot be created.
class write_lock {
public:
    write_lock(const char* operation, const std::filesystem::path& target);
    write_lock(const write_lock&) = delete;
    write_lock& operator=(const write_lock&) = delete;
    ~write_lock();

private:
    std::string key_;
};

// What tells one state of a file from another, as stat() reports it (links
// followed): a writer that replaces the file makes a new inode, an in-place
// change moves the size or the modification time.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const file_identity& other) const {
        return device == other.device && inode == other.inode && size == other.size && mtime_ns == other.mtime_ns;
    }
    bool operator!=(const file_identity& other) const { return !(*this == other); }
};

// The identity of the file `path` names now; std::nullopt when it cannot be stat()ed.
std::optional<file_identity> identity_of(const std::filesystem::path& path);

// The path made absolute against the current folder (lexically: links are
// kept), as objects remember the files they came from, so that a later
// chdir() does not send them to another file.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Writes a file without ever destroying a good one (holding the file's
// write_lock throughout): write(temp) fills a new
// temporary file in the target's folder (created empty beforehand: `write`
// opens it truncating, H5F_ACC_TRUNC); only when it returns does the file
// replace the target, in one rename. Symbolic links are followed to the file
// they name (a dangling link to where it points); a target that exists but is
// not a regular file, and a loop of links, are refused before anything is
// created. Temporary files that killed writers left in the folder are
// removed (never one of a writer still running). On any failure
// the temporary is removed, the target is left as it was and the error
// propagates (HDF5 and file-system errors in the "<operation>(<target>):
// <detail>" form; "cannot create a temporary file in <folder>: <reason>" when
// the folder refuses one).
void write_file_atomically(const char* operation, const std::filesystem::path& target,
                           const std::function<void(const std::filesystem::path& temp)>& write);

// write_file_atomically for one HDF5 file: creates the temporary file, lets
// fill(file) write it and closes it, so that every write error surfaces as an
// exception before the rename. Chunks bypass the raw-data chunk cache (a
// write error is reported by the write itself, never swallowed by a
// dataset's close), and the file is closed exactly once: HDF5 1.10 crashes
// when a file whose close failed is closed again, as H5::H5File's destructor
// would do after a failed close().
void write_h5_file_atomically(const char* operation, const std::filesystem::path& target,
                              const std::function<void(H5::H5File& file)>& fill);

}  // namespace orvane
