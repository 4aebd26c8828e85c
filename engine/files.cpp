/*
 * Reads a whole file into a string, and swaps a file's contents by way of a temporary file and a
 * rename. The reader reports failure through its return value and a message, while the writer
 * throws InputError. Both copy errno before closing, since a close may overwrite it.
 */
#include "engine/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/errors.h"
#include "engine/model/message_text.h"

namespace blocksim {

bool readWholeFile(const std::string& path, std::string& out, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    out.clear();
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        out.append(buffer, got);
        // Tested after the append, so a file of exactly the limit passes and `out` overshoots by
        // at most one buffer.
        if (out.size() > kMaxInputFileBytes) {
            std::fclose(f);
            error = "larger than 1 GiB";
            return false;
        }
    }
    const bool failed = std::ferror(f) != 0;
    const int savedErrno = errno;  // a directory opens but fails to read (EISDIR)
    std::fclose(f);
    if (failed) {
        error = std::strerror(savedErrno);
        return false;
    }
    return true;
}

void replaceFile(const std::string& target, const std::string& bytes, mode_t mode)
{
    const std::size_t slash = target.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x". The temporary file goes
    // there because rename cannot cross file systems.
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string temp = dir + "/.blocksim-write-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw InputError("cannot write into " + quotedForMessage(dir) + ": " + std::strerror(errno));
    std::size_t done = 0;
    // mkstemp creates the file for its owner alone; fchmod sets the wanted mode regardless of the
    // umask.
    bool ok = fchmod(fd, mode & 07777) == 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so the target's name does not come to stand for data still
    // unwritten.
    ok = ok && fsync(fd) == 0;
    const int savedErrno = errno;
    // close stands left of && so that the descriptor is released after a failed write too.
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = ok ? errno : savedErrno;
        unlink(temp.c_str());
        throw InputError("cannot write " + quotedForMessage(target) + ": " + std::strerror(err));
    }
}

}  // namespace blocksim
