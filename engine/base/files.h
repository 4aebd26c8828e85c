// Whole-file reads and replacements shared by the model loader, the signal
// source, plot and riccati --write, and the identity of the files a run reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace blocksim {

// Files larger than this are refused, so a path naming a device cannot eat all memory.
inline constexpr std::size_t kMaxInputFileBytes = std::size_t{1} << 30;

// A file as the kernel knows it: two paths (or links) name the same file when
// device and inode agree.
struct FileId {
    std::string path;  // as given, for messages
    dev_t device = 0;
    ino_t inode = 0;
    bool sameFile(const FileId& other) const { return device == other.device && inode == other.inode; }
};

// Reads the regular file at `path` (links followed) into `out`; when `id` is
// not null, sets it to the file that was read. Never blocks on a FIFO and never
// reads a device. On failure returns false and sets `error` to the reason:
// strerror text ("Is a directory" for a folder), "not a regular file" or
// "larger than 1 GiB".
bool readWholeFile(const std::string& path, std::string& out, std::string& error, FileId* id = nullptr);

// The file `path` names now (links followed), or false when there is none.
bool fileIdOf(const std::string& path, FileId& id);

// Replaces the file at `target` whole with `bytes` (mode `mode`): written to a
// temporary file in the same folder, synced, renamed over it, so a reader never
// sees half of it. Throws InputError naming the folder or the file and the reason.
void replaceFile(const std::string& target, const std::string& bytes, mode_t mode);

}  // namespace blocksim
