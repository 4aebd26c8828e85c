// libFuzzer harness for MAT output on a file system that runs out of room: the input picks
// the level, a file size limit (RLIMIT_FSIZE, soft, only around the write) and the
// matrices. Whatever happens, either the new file reads back bit for bit, or the write
// failed with one line and the old file is byte for byte what it was, with no temporary
// file left beside it. Anything else aborts.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/mat/mat_file.h"

namespace {

namespace fs = std::filesystem;

struct Input {
    const std::uint8_t* at;
    std::size_t left;
    std::uint8_t byte()
    {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
};

const std::string& folder()
{
    static const std::string dir = [] {
        char pattern[] = "/tmp/blocksim-fuzz-mat-write-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        return std::string(pattern);
    }();
    // Registered after `dir` is made, so it runs before `dir` is destroyed.
    static const bool removed = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder(), ec);
        });
        return true;
    }();
    (void)removed;
    return dir;
}

std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_mat_write: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    signal(SIGXFSZ, SIG_IGN);
    Input in{data, size};
    const blocksim::MatVersion version =
        (in.byte() & 1) != 0 ? blocksim::MatVersion::Level73 : blocksim::MatVersion::Level5;
    const std::size_t limit = static_cast<std::size_t>(in.byte()) * 64 + in.byte();
    std::vector<blocksim::MatMatrix> written;
    for (int k = 0; k < 4 && in.left > 0; ++k) {
        const int rows = in.byte() % 24;
        const int cols = in.byte() % 24;
        blocksim::DenseMatrix m(rows, cols);
        for (double& v : m.data) {
            std::uint64_t bits = 0;
            for (int b = 0; b < 8; ++b) bits = bits << 8 | in.byte();
            std::memcpy(&v, &bits, sizeof v);
        }
        written.push_back({"v" + std::to_string(k), std::move(m)});
    }

    const std::string out = folder() + "/out.mat";
    blocksim::writeMatMatrixFile(out, "old", blocksim::DenseMatrix(3, 3, 1.0), blocksim::MatVersion::Level5);
    const std::string original = bytesOf(out);

    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = std::min<rlim_t>(limit, saved.rlim_max);
    setrlimit(RLIMIT_FSIZE, &small);
    bool failed = false;
    std::string message;
    try {
        blocksim::writeMatOutput(out, version, {}, [&](blocksim::MatWriter& writer) {
            for (const blocksim::MatMatrix& m : written) writer.matrix(m.name, m.value);
        });
    } catch (const std::exception& e) {
        failed = true;
        message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);

    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder())) files += entry.is_regular_file() ? 1 : 0;
    check(files == 1, "a temporary file was left beside the output");
    if (failed) {
        check(!message.empty() && message.find('\n') == std::string::npos, "a failure is not one line");
        check(bytesOf(out) == original, "a failed write changed the old file");
        return 0;
    }
    std::vector<std::string> names;
    for (const blocksim::MatMatrix& m : written) names.push_back(m.name);
    const std::vector<blocksim::MatMatrix> back = blocksim::readMatMatrices(out, names);
    for (std::size_t k = 0; k < written.size(); ++k) {
        const blocksim::DenseMatrix& a = written[k].value;
        const blocksim::DenseMatrix& b = back[k].value;
        check(a.rows == b.rows && a.cols == b.cols, "a variable came back with another size");
        check(a.size() == 0 || std::memcmp(a.data.data(), b.data.data(), a.size() * sizeof(double)) == 0,
              "a variable came back with other bits");
    }
    return 0;
}
