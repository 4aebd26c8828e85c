// The built blocksim command run as a child process, without a shell.
#pragma once

#include <string>
#include <vector>

namespace blocksim::clitest {

struct Outcome {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs blocksim with `args`; `env` entries ("NAME=VALUE") replace or add to
// this process's environment.
Outcome runBlocksim(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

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

}  // namespace blocksim::clitest
