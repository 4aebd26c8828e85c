// Runs the built blocksim command as a child process and collects what it said.
#pragma once

#include <string>
#include <vector>

#include "engine/model/csv.h"

namespace blocksim::test {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Long enough for the slowest child of the debug build; a hang fails, it never stalls the suite.
constexpr int kChildTimeoutSeconds = 300;

// Runs `program` with `args` (no shell), in `workdir` when not empty; `env`
// entries ("NAME=VALUE") replace or add to this process's environment. A child
// (with its own process group) still running after `timeoutSeconds` is killed:
// status -1, timedOut set, and `err` ends with a line saying so.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir = "", const std::vector<std::string>& env = {},
                         int timeoutSeconds = kChildTimeoutSeconds);

// Limits a child runs under; 0 leaves one unset.
struct ProcessLimits {
    long long fileSizeBytes = 0;  // RLIMIT_FSIZE, with SIGXFSZ ignored: a write past it fails with EFBIG
    unsigned seconds = 0;         // the timeout (0: kChildTimeoutSeconds)
};

// runProcess under `limits`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessLimits& limits);

inline std::string blocksimPath()
{
    return std::string(BLOCKSIM_TEST_BIN_DIR) + "/blocksim";
}

// The built blocksim with `args`; `env` as for runProcess.
ProcessResult runBlocksim(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// A fresh temporary folder, and a file written into it.
std::string makeTempDir();
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text);

// A fresh folder under /tmp, removed with everything in it at the end of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Whole-file reads and writes, in binary.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// A CSV as written by blocksim run, read by the command's own reader.
using Csv = CsvTable;
Csv parseCsv(const std::string& text);

}  // namespace blocksim::test
