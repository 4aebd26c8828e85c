// Whole-file reads and replacements shared by the model loader, the signal
// source, plot and riccati --write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace blocksim {

// Files larger than this are refused, so a path naming a device cannot eat all memory.
inline constexpr std::size_t kMaxInputFileBytes = std::size_t{1} << 30;

// Reads the file at `path` into `out`. On failure returns false and sets `error`
// to the reason (strerror text, or "larger than 1 GiB").
bool readWholeFile(const std::string& path, std::string& out, std::string& error);

// Replaces the file at `target` whole with `bytes` (mode `mode`): written to a
// temporary file in the same folder, synced, renamed over it, so a reader never
// sees half of it. Throws InputError naming the folder or the file and the reason.
void replaceFile(const std::string& target, const std::string& bytes, mode_t mode);

}  // namespace blocksim
