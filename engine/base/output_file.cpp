#include "engine/base/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/message_text.h"

namespace blocksim {
namespace {

[[noreturn]] void refuseSameFile(const std::string& shown, const FileId& input)
{
    throw InputError("refusing to write the output to " + shown + ": it is the same file as " + "'" +
                     printableForMessage(input.path, std::string::npos) + "', which the run reads");
}

void checkNotAnInput(const FileId& out, const std::string& shown, const std::vector<FileId>& inputs)
{
    for (const FileId& in : inputs) {
        if (out.sameFile(in)) refuseSameFile(shown, in);
    }
}

// Where a path that names nothing yet leads: through a dangling link, the name the
// link points to (created there, as a shell's '>' does), else the path itself.
std::string danglingTarget(const std::string& path)
{
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = readlink(at.c_str(), buf.data(), PATH_MAX);
        if (n <= 0) return at;
        std::string next(buf.data(), static_cast<std::size_t>(n));
        if (next.front() != '/') {
            const std::size_t slash = at.rfind('/');
            if (slash != std::string::npos) next = at.substr(0, slash + 1) + next;
        }
        at = next;
    }
    return at;  // a loop: creating it fails with the system's reason
}

// The file a path names once every link is followed, or where it leads when it
// names nothing yet.
std::string resolvedTarget(const std::string& path)
{
    if (char* full = realpath(path.c_str(), nullptr)) {
        std::string out = full;
        std::free(full);
        return out;
    }
    return danglingTarget(path);
}

// A new file beside `target` (same folder, so the rename stays on one file system).
std::string tempPatternBeside(const std::string& target)
{
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "/." + name + ".blocksim-XXXXXX";
}

std::string tempPatternAside()
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/blocksim-output-XXXXXX";
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the file open at `from` (from its start) into `to`; 0 or the errno.
int copyInto(int from, int to)
{
    if (lseek(from, 0, SEEK_SET) != 0) return errno;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (!writeAll(to, buf.data(), static_cast<std::size_t>(n))) return errno;
    }
}

mode_t creationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

void refuseOutputOverInputs(const std::string& path, const std::vector<FileId>& inputs)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    checkNotAnInput(FileId{path, st.st_dev, st.st_ino}, "'" + printableForMessage(path, std::string::npos) + "'",
                    inputs);
}

OutputFile::OutputFile(const std::string& path, const std::vector<FileId>& inputs)
{
    if (path.empty() || path == "-") {
        shown_ = "standard output";
        struct stat st {};
        if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            checkNotAnInput(FileId{"", st.st_dev, st.st_ino}, shown_, inputs);
        }
        return;
    }
    shown_ = "'" + printableForMessage(path, std::string::npos) + "'";
    mode_t mode = creationMode();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        checkNotAnInput(FileId{path, st.st_dev, st.st_ino}, shown_, inputs);
        if (!S_ISREG(st.st_mode)) {
            // A device or FIFO (/dev/null, /dev/stdout) is written in place, never renamed over.
            stream_ = std::fopen(path.c_str(), "w");
            if (stream_ == nullptr) throw InputError("cannot write " + shown_ + ": " + std::strerror(errno));
            target_.clear();
            return;
        }
        // Replacing a file one may not write would defeat its permissions.
        if (access(path.c_str(), W_OK) != 0) throw InputError("cannot write " + shown_ + ": " + std::strerror(errno));
        mode = st.st_mode & 07777;
    }
    target_ = resolvedTarget(path);
    temp_ = tempPatternBeside(target_);
    const int fd = mkstemp(temp_.data());
    if (fd < 0) {
        const int err = errno;
        temp_.clear();
        throw InputError("cannot write " + shown_ + ": " + std::strerror(err));
    }
    if (fchmod(fd, mode) != 0 || (stream_ = fdopen(fd, "w")) == nullptr) {
        const int err = errno;
        close(fd);
        unlink(temp_.c_str());
        temp_.clear();
        throw InputError("cannot write " + shown_ + ": " + std::strerror(err));
    }
}

OutputFile::~OutputFile()
{
    if (committed_) return;
    if (stream_ != stdout) std::fclose(stream_);
    if (!temp_.empty()) unlink(temp_.c_str());
}

int OutputFile::commit()
{
    if (committed_) return 0;
    committed_ = true;
    int err = 0;
    if (std::fflush(stream_) != 0) err = errno;
    if (stream_ == stdout) return err;
    if (std::ferror(stream_) != 0 && err == 0) err = EIO;  // an earlier write failed
    if (std::fclose(stream_) != 0 && err == 0) err = errno;
    if (temp_.empty()) return err;
    // A write that failed keeps the original; the rows of a run that a block's
    // fault stopped still land in the named file.
    if (err != 0) {
        unlink(temp_.c_str());
        return err;
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        if (err == 0) err = errno;
        unlink(temp_.c_str());
    }
    return err;
}

OutputError::OutputError(const std::string& path, int error)
    : InputError("cannot write '" + printableForMessage(path, std::string::npos) + "': " + std::strerror(error)),
      error_(error)
{
}

StagedOutputFile::StagedOutputFile(const std::string& path, const std::vector<FileId>& inputs)
{
    shown_ = "'" + printableForMessage(path, std::string::npos) + "'";
    auto failed = [&](int err) { return OutputError(path, err); };
    mode_t mode = creationMode();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        checkNotAnInput(FileId{path, st.st_dev, st.st_ino}, shown_, inputs);
        if (!S_ISREG(st.st_mode)) {
            // Written in place: a folder or socket fails to open with the system's reason.
            inPlace_ = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (inPlace_ < 0) throw failed(errno);
        } else {
            if (access(path.c_str(), W_OK) != 0) throw failed(errno);
            mode = st.st_mode & 07777;
            target_ = resolvedTarget(path);
        }
    } else {
        target_ = resolvedTarget(path);
    }
    temp_ = inPlace_ >= 0 ? tempPatternAside() : tempPatternBeside(target_);
    const int fd = mkstemp(temp_.data());
    if (fd < 0 || fchmod(fd, mode) != 0) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(temp_.c_str());
        }
        if (inPlace_ >= 0) close(inPlace_);
        temp_.clear();
        throw failed(err);
    }
    close(fd);
}

StagedOutputFile::~StagedOutputFile()
{
    if (inPlace_ >= 0) close(inPlace_);
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

int StagedOutputFile::commit()
{
    if (committed_) return 0;
    committed_ = true;
    int err = 0;
    const bool inPlace = inPlace_ >= 0;
    const int fd = open(temp_.c_str(), inPlace_ >= 0 ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else if (inPlace_ >= 0) {
        err = copyInto(fd, inPlace_);
        close(fd);
        const int closed = close(inPlace_);
        if (closed != 0 && err == 0) err = errno;
        inPlace_ = -1;
    } else {
        // Space a file system only finds short at write-back shows here, not after the rename.
        if (fsync(fd) != 0 && errno != EINVAL) err = errno;
        if (close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && std::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    }
    if (inPlace || err != 0) unlink(temp_.c_str());
    return err;
}

}  // namespace blocksim
