/*
 * Wraps the shared process helper for command tests, with scratch folders and binary file access,
 * so that a test can write inputs, run the command and read its outputs within one scope.
 */
#include "tests/cli/subprocess.h"

#include "tests/support/process.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace blocksim::clitest {

Outcome runBlocksim(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    test::ProcessResult r = test::runProcess(test::blocksimPath(), args, "", env);
    return Outcome{r.status, std::move(r.out), std::move(r.err)};
}

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dir[] = "/tmp/blocksim-cli-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = dir;
}

TempDir::~TempDir()
{
    // A failed removal must not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace blocksim::clitest
