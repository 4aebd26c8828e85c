/*
 * Reads whole regular files into memory, identifies files by device and inode, and replaces a file
 * by renaming a finished temporary over it. Reading reports failure through its return value and
 * an error string, while replacing throws InputError.
 */
#include "engine/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/errors.h"
#include "engine/base/message_text.h"

namespace blocksim {

namespace {

// Closes a descriptor on every path out.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

bool readWholeFile(const std::string& path, std::string& out, std::string& error, FileId* id)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    // Checked before the reserve below, so a huge file is refused without asking for its memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxInputFileBytes) {
        error = "larger than 1 GiB";
        return false;
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        // The file may grow while it is read.
        if (out.size() > kMaxInputFileBytes) {
            error = "larger than 1 GiB";
            return false;
        }
    }
    // The identity comes from fstat on the open descriptor, so it belongs to the file just read
    // even if the path has since been pointed elsewhere.
    if (id != nullptr) *id = FileId{path, st.st_dev, st.st_ino};
    return true;
}

bool fileIdOf(const std::string& path, FileId& id)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    id = FileId{path, st.st_dev, st.st_ino};
    return true;
}

void replaceFile(const std::string& target, const std::string& bytes, mode_t mode)
{
    const std::size_t slash = target.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".". The temporary must share the
    // target's file system, because rename cannot cross one.
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string temp = dir + "/.blocksim-write-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw InputError("cannot write into " + quotedForMessage(dir) + ": " + std::strerror(errno));
    std::size_t done = 0;
    // mkstemp creates the file with owner-only access, so the mode is set explicitly; the mask
    // drops file type bits, which lets a full st_mode be passed.
    bool ok = fchmod(fd, mode & 07777) == 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        // A write may take only part of the bytes, so the next one continues from here.
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // Kept because close may change errno.
    const int savedErrno = errno;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        // If ok still holds, it was the rename that failed and errno is its own.
        const int err = ok ? errno : savedErrno;
        unlink(temp.c_str());
        throw InputError("cannot write " + quotedForMessage(target) + ": " + std::strerror(err));
    }
}

}  // namespace blocksim
