#include "storage/atomic_file.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/hdf5_errors.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void write_refused(const char* operation, const fs::path& original, const std::string& detail) {
    throw_storage_error(operation, original, detail);
}

// The system's text for an error number, starting in lower case as the rest
// of a storage message does ("permission denied").
std::string errno_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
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
// A named temporary file is ".<target name>.<host>.<pid>.<16 hex digits>.tmp":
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

fs::path temporary_sibling(const fs::path& target) {
    static std::mt19937_64 generator{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
    return target.parent_path() / ("." + target.filename().string() + "." + host_tag() + "." +
                                   std::to_string(::getpid()) + "." + suffix + ".tmp");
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
            if (error == ENOENT || error == ENOTDIR) write_refused(operation, original, errno_text(error));
            write_refused(operation, original,
                          "cannot create a temporary file in " + narrow_path(folder) + ": " + errno_text(error));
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

void write_file_atomically(const char* operation, const fs::path& target,
                           const std::function<void(const fs::path& temp)>& write) {
    const fs::path real_target = resolve_write_target(operation, target);
    require_writable_folder(operation, target, real_target);
    require_writable_if_present(operation, target, real_target);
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
struct output_file_reference {
    hid_t id = H5I_INVALID_HID;
    // On failure paths only; a second close attempt is never made.
    ~output_file_reference() {
        if (id >= 0) H5Fclose(id);
    }
    void close() { check_h5(H5Fclose(std::exchange(id, H5I_INVALID_HID)), "H5Fclose"); }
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
        {
            H5::H5File file(narrow_path(temp), H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT, without_chunk_cache());
            check_h5(H5Iinc_ref(file.getId()), "H5Iinc_ref");
            last.id = file.getId();
            fill(file);
        }  // the wrapper only drops its own reference
        last.close();
    });
}

}  // namespace orvane
