// Where a run writes its CSV: standard output, or a named file written under a
// temporary name in the same folder and renamed into place when the run ends
// (however it ends), so a run never truncates the file before it starts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/files.h"

namespace blocksim {

// Throws InputError when `path` names (through any path or link) the same file
// as one of `inputs`; nothing when it names no file yet.
void refuseOutputOverInputs(const std::string& path, const std::vector<FileId>& inputs);

class OutputFile {
public:
    // `path` empty or "-": standard output. Throws InputError, before creating
    // anything, when the output is the same file (through any path or link) as
    // one of `inputs`, or when the temporary file cannot be made.
    OutputFile(const std::string& path, const std::vector<FileId>& inputs);
    // Removes the temporary file if commit() was never reached.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* stream() const { return stream_; }
    // "'PATH'" or "standard output", for messages.
    const std::string& shownName() const { return shown_; }
    // Flushes and closes the stream and renames the temporary file over the
    // named one. Returns 0, or the errno of the first failure.
    int commit();

private:
    FILE* stream_ = stdout;
    std::string target_;  // the file renamed over; empty for standard output and devices
    std::string temp_;
    std::string shown_;
    bool committed_ = false;
};

}  // namespace blocksim
