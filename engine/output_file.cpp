/*
 * Checks the output against the run's inputs, then opens it in one of two ways. Standard output,
 * devices and FIFOs are written directly and leave temp_ empty; a regular or new file is written
 * to a temporary file that commit() renames over target_. Both commit() and the destructor go by
 * temp_ and committed_ to know what is left to close, rename or remove.
 */
#include "engine/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/errors.h"
#include "engine/model/message_text.h"

namespace blocksim {
namespace {

// `shown` arrives ready for display, with any quotes, while the input's path is quoted here.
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

// The file a path names once every link is followed, or the path itself when it
// names nothing yet (then its folder is resolved and the last name kept).
std::string resolvedTarget(const std::string& path)
{
    // Given a null buffer, realpath allocates the result, which must be freed here.
    if (char* full = realpath(path.c_str(), nullptr)) {
        std::string out = full;
        std::free(full);
        return out;
    }
    return path;
}

mode_t creationMode()
{
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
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
        // The shell may have redirected standard output to an input file; pipes and terminals skip
        // the check.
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
        // The replacement keeps the permissions of the file it replaces.
        mode = st.st_mode & 07777;
    }
    // Renaming over a link would replace the link itself, so the file behind it becomes the
    // target.
    target_ = resolvedTarget(path);
    const std::size_t slash = target_.rfind('/');
    // "out.csv" gives ".", "/out.csv" gives "/" and "/a/out.csv" gives "/a".
    const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    temp_ = dir + "/." + name + ".blocksim-XXXXXX";
    // Fills in the X's within temp_, which then holds the real name.
    const int fd = mkstemp(temp_.data());
    if (fd < 0) {
        const int err = errno;
        temp_.clear();
        throw InputError("cannot write " + shown_ + ": " + std::strerror(err));
    }
    // mkstemp creates the file for its owner alone, hence the fchmod. The destructor does not run
    // when a constructor throws, so a failure cleans up here.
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
    // Set first, so that a second call does nothing and the destructor leaves the closed stream
    // alone, even after a failure below.
    committed_ = true;
    int err = 0;
    if (std::fflush(stream_) != 0) err = errno;
    if (stream_ == stdout) return err;
    if (std::fclose(stream_) != 0 && err == 0) err = errno;
    if (temp_.empty()) return err;
    // Rows written before a failure still land in the named file.
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        if (err == 0) err = errno;
        // The destructor no longer removes the file once committed_ is set.
        unlink(temp_.c_str());
    }
    return err;
}

}  // namespace blocksim
