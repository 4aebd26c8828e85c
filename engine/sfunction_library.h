// Finding and loading S-function libraries by name.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/names.h"
#include "host/mex.h"

namespace blocksim {

using MexFunction = void (*)(int, mxArray*[], int, const mxArray*[]);

// One loaded library. Opened with RTLD_NOW | RTLD_LOCAL from a resolved path;
// closed when the last owner lets go.
struct SFunctionLibrary {
    std::string name;  // the S-function name
    std::string path;  // the file that was opened
    void* handle = nullptr;
    MexFunction entry = nullptr;
    ~SFunctionLibrary();
};

class LoadError : public std::runtime_error {
public:
    enum class Kind { BadName, NotFound, CannotOpen, NoEntry };
    LoadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Opens the library at `path` and resolves mexFunction. Throws LoadError
// (CannotOpen with the loader's reason, or NoEntry).
std::shared_ptr<SFunctionLibrary> openSFunctionLibrary(const std::string& name, const std::string& path);

// The folder where the build or installation put the block libraries.
std::string defaultSFunctionDir();

// The folders searched for `<name>.so`, in order: `extraDirs`, then each folder
// of BLOCKSIM_SFUNCTION_PATH (colon-separated), then defaultSFunctionDir().
std::vector<std::string> sfunctionSearchPath(const std::vector<std::string>& extraDirs);

// Loads each S-function once and hands out the same library afterwards.
class SFunctionLoader {
public:
    explicit SFunctionLoader(std::vector<std::string> searchPath) : searchPath_(std::move(searchPath)) {}
    // Throws LoadError: BadName for a name that is not a plain identifier,
    // NotFound (listing every path tried), CannotOpen, NoEntry.
    std::shared_ptr<SFunctionLibrary> load(const std::string& name);

private:
    std::vector<std::string> searchPath_;
    std::map<std::string, std::shared_ptr<SFunctionLibrary>> loaded_;
};

}  // namespace blocksim
