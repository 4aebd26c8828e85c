// Where the commands write their outputs. An output never changes the kind of what
// its path names: a link is followed (the file it points to is replaced, the link
// stays), a regular file is replaced whole by a temporary file written beside it and
// renamed over it (so a failure keeps the original), and a device or FIFO is written
// in place.
//
// OutputFile: a stream (CSV), standard output or a named file, renamed into place when
// the run ends (however it ends), so a run never truncates the file before it starts.
// StagedOutputFile: for writers that need a named, seekable file (MAT files); they
// write a temporary regular file, which commit() renames over the target or copies into
// the device or FIFO.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/files.h"

namespace blocksim {

// An output that could not be made or written: what() is "cannot write 'PATH': REASON".
class OutputError : public InputError {
public:
    OutputError(const std::string& path, int error);
    int error() const { return error_; }

private:
    int error_;
};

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

class StagedOutputFile {
public:
    // Throws InputError, before creating anything, when the output is the same file as
    // one of `inputs`; OutputError when it cannot be written or the temporary file
    // cannot be made. A device
    // or FIFO is opened here (so a FIFO waits for its reader, as OutputFile does).
    StagedOutputFile(const std::string& path, const std::vector<FileId>& inputs);
    // Removes the temporary file if commit() was never reached or failed.
    ~StagedOutputFile();
    StagedOutputFile(const StagedOutputFile&) = delete;
    StagedOutputFile& operator=(const StagedOutputFile&) = delete;

    // The regular file to write; it exists (empty) from the constructor on.
    const std::string& tempPath() const { return temp_; }
    // "'PATH'", for messages.
    const std::string& shownName() const { return shown_; }
    // Syncs the temporary file and renames it over the target, or copies it into the
    // device or FIFO, checking every write. Returns 0, or the errno of the first
    // failure; on failure the temporary file is gone and a replaced file is unchanged.
    int commit();

private:
    std::string temp_;
    std::string target_;  // renamed over; empty when written in place
    std::string shown_;
    int inPlace_ = -1;  // the device or FIFO, open for writing
    bool committed_ = false;
};

}  // namespace blocksim
