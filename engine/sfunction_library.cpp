/*
 * Turns an S-function name into an open shared library with a resolved mexFunction.
 * sfunctionSearchPath builds the ordered folder list that an SFunctionLoader can be given, and
 * load walks its list, opens the first match through openSFunctionLibrary and caches it. Ownership
 * is shared: the library closes when the loader's cache and every other holder have let go.
 */
#include "engine/sfunction_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/base/near_name.h"

#include "runtime/runtime.h"

#ifndef BLOCKSIM_DEFAULT_SFUNCTION_DIR
#define BLOCKSIM_DEFAULT_SFUNCTION_DIR ""
#endif

namespace blocksim {

// The entry pointer must not be called after this, so whoever calls it has to keep the library
// object alive.
SFunctionLibrary::~SFunctionLibrary()
{
    if (handle != nullptr) dlclose(handle);
}

std::shared_ptr<SFunctionLibrary> openSFunctionLibrary(const std::string& name, const std::string& path)
{
    char resolved[PATH_MAX];
    // When the path cannot be resolved it is used as given, and dlopen then supplies the reason
    // for the error.
    std::string file = realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw LoadError(LoadError::Kind::CannotOpen, "cannot open S-function '" + name + "' from " + file + ": " +
                                                         (why != nullptr ? why : "unknown reason"));
    }
    auto lib = std::make_shared<SFunctionLibrary>();
    lib->name = name;
    lib->path = file;
    // Stored before the symbol lookup, so that the throw for a missing mexFunction closes the
    // library through the destructor.
    lib->handle = handle;
    dlerror();
    void* sym = dlsym(handle, "mexFunction");
    if (sym == nullptr) {
        throw LoadError(LoadError::Kind::NoEntry, "S-function '" + name + "' in " + file + " has no mexFunction");
    }
    lib->entry = reinterpret_cast<MexFunction>(sym);
    return lib;
}

std::string defaultSFunctionDir()
{
    // Beside the running program's lib folder first (an installed or moved
    // tree), then beside the runtime library this process loaded (a front end
    // inside another program, such as the Python module), then where the build
    // put the libraries.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For a program at /opt/x/bin/blocksim this gives /opt/x/lib. The folder counts only if it
        // holds stateblock.so.
        auto dir = exe.parent_path().parent_path() / "lib";
        if (std::filesystem::exists(dir / "stateblock.so", ec)) return dir.string();
    }
    Dl_info info{};
    // The address of a runtime function tells dladdr which loaded file contains it; a result of 0
    // means no match.
    if (dladdr(reinterpret_cast<const void*>(&liveArrayCount), &info) != 0 && info.dli_fname != nullptr) {
        auto dir = std::filesystem::path(info.dli_fname).parent_path();
        if (std::filesystem::exists(dir / "stateblock.so", ec)) return dir.string();
    }
    return BLOCKSIM_DEFAULT_SFUNCTION_DIR;
}

std::vector<std::string> sfunctionSearchPath(const std::vector<std::string>& extraDirs)
{
    std::vector<std::string> dirs = extraDirs;
    if (const char* env = std::getenv("BLOCKSIM_SFUNCTION_PATH")) {
        std::string all = env;
        std::size_t start = 0;
        // Empty fields are skipped, so "a::b" yields a and b. The last field has no colon and ends
        // at the string's end, which moves start past the size and stops the loop.
        while (start <= all.size()) {
            std::size_t colon = all.find(':', start);
            if (colon == std::string::npos) colon = all.size();
            if (colon > start) dirs.push_back(all.substr(start, colon - start));
            start = colon + 1;
        }
    }
    std::string fallback = defaultSFunctionDir();
    // An empty folder would make load look for "/NAME.so" in the root directory.
    if (!fallback.empty()) dirs.push_back(fallback);
    return dirs;
}

namespace {

// The S-functions the search path holds: "NAME" for each regular NAME.so.
std::vector<std::string> librariesOn(const std::vector<std::string>& dirs)
{
    std::vector<std::string> names;
    for (const std::string& dir : dirs) {
        std::error_code ec;
        // A folder that is missing or cannot be read sets ec and adds no names, so the search for
        // a suggestion does not throw.
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path& p = it->path();
            std::error_code typeError;
            if (p.extension() == ".so" && it->is_regular_file(typeError)) names.push_back(p.stem().string());
        }
    }
    return names;
}

}  // namespace

std::shared_ptr<SFunctionLibrary> SFunctionLoader::load(const std::string& name)
{
    // Checked before the name is joined to a folder, since a slash in it could lead out of the
    // search path.
    if (!isIdentifier(name)) {
        throw LoadError(LoadError::Kind::BadName,
                        "S-function name '" + name + "' is not a plain identifier (no paths or extensions)");
    }
    auto found = loaded_.find(name);
    if (found != loaded_.end()) return found->second;
    std::string tried;
    for (const auto& dir : searchPath_) {
        std::string path = dir + "/" + name + ".so";
        struct stat st {};
        // The first regular file wins. If it fails to open, the LoadError ends the search and
        // later folders are not tried.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            auto lib = openSFunctionLibrary(name, path);
            // Reached only after a successful open, so a failed name is searched for again on the
            // next call.
            loaded_[name] = lib;
            return lib;
        }
        tried += (tried.empty() ? "" : ", ") + path;
    }
    throw LoadError(LoadError::Kind::NotFound, "S-function '" + name + "' not found (tried " +
                                                   (tried.empty() ? "no folder" : tried) + ")" +
                                                   didYouMean(name, librariesOn(searchPath_)));
}

}  // namespace blocksim
