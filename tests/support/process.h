// Runs the built blocksim command as a child process and collects what it said.
#pragma once

#include <string>
#include <vector>

namespace blocksim::test {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` (no shell), in `workdir` when not empty; `env`
// entries ("NAME=VALUE") replace or add to this process's environment.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir = "", const std::vector<std::string>& env = {});

inline std::string blocksimPath()
{
    return std::string(BLOCKSIM_TEST_BIN_DIR) + "/blocksim";
}

// A fresh temporary folder, and a file written into it.
std::string makeTempDir();
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text);

// A CSV as written by blocksim run: the header cells and the numeric rows.
struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<double>> rows;
};
Csv parseCsv(const std::string& text);

}  // namespace blocksim::test
