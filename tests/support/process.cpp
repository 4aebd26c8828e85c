/*
 * Starts a program with fork and execve, collects its output and error text through two pipes, and
 * kills its process group if a deadline passes. Both runProcess overloads and runBlocksim end in
 * runWith, which prepares the environment before forking, drains the pipes and then reaps the
 * child. The remaining functions give tests temporary folders, whole-file reads and writes, and
 * CSV parsing.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace blocksim::test {

namespace {

// This process's environment with `overrides` replacing entries of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so an override PATH=x replaces the PATH entry but leaves one
        // such as PATH_EXTRA alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& over : overrides) replaced = replaced || over.compare(0, name.size(), name) == 0;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

}  // namespace

namespace {

ProcessResult runWith(const std::string& program, const std::vector<std::string>& args, const std::string& workdir,
                      const std::vector<std::string>& env, int timeoutSeconds, const ProcessLimits& limits);

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workdir,
                         const std::vector<std::string>& env, int timeoutSeconds)
{
    return runWith(program, args, workdir, env, timeoutSeconds, ProcessLimits{});
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessLimits& limits)
{
    return runWith(program, args, "", {}, limits.seconds > 0 ? static_cast<int>(limits.seconds) : kChildTimeoutSeconds,
                   limits);
}

namespace {

ProcessResult runWith(const std::string& program, const std::vector<std::string>& args, const std::string& workdir,
                      const std::vector<std::string>& env, int timeoutSeconds, const ProcessLimits& limits)
{
    ProcessResult result;
    std::vector<std::string> envText = environmentWith(env);
    std::vector<char*> envp;
    // These pointers lead into envText, which must stay alive and unchanged until execve has used
    // them.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own lets the timeout kill the child and its descendants without hitting
        // the test process.
        setpgid(0, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Setup failures exit with 127, the same status as a failed execve below, so the caller
        // sees an ordinary nonzero exit.
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(127);
        if (limits.fileSizeBytes > 0) {
            const rlimit size{static_cast<rlim_t>(limits.fileSizeBytes), static_cast<rlim_t>(limits.fileSizeBytes)};
            signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
            if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(127);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends, or read would never report end of file and each run
    // would last until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    setpgid(pid, pid);  // either side may run first
    using Clock = std::chrono::steady_clock;
    // One deadline covers both draining the pipes and waiting for the exit.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    const auto msLeft = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The upper bound keeps the value within int and cuts long waits into slices: with 300 s
        // left, poll waits 60 s, returns 0, and the loop goes round again.
        return static_cast<int>(std::clamp<long long>(left, 0, 60000));
    };
    while (open > 0) {
        const int wait = msLeft();
        // Once no time is left poll is skipped, so a child that keeps writing cannot hold the loop
        // past the deadline.
        const int ready = wait > 0 ? poll(fds, 2, wait) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            if (Clock::now() < deadline) continue;
            result.timedOut = true;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // A hang-up can arrive without POLLIN, and the read that follows then returns 0 and
            // closes the pipe.
            if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP)) == 0) continue;
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[k].fd);
                // poll ignores negative descriptors, so the other pipe can still be waited on.
                fds[k].fd = -1;
                --open;
            } else {
                (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    // Closed pipes do not prove that the child has exited, so the wait polls every millisecond
    // against the same deadline.
    while (!result.timedOut && waitpid(pid, &status, WNOHANG) == 0) {
        if (msLeft() == 0) result.timedOut = true;
        else usleep(1000);
    }
    // Grandchildren may hold the pipes: the whole group goes.
    if (result.timedOut) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Death by a signal also gives -1, and timedOut tells the two cases apart.
    result.status = WIFEXITED(status) && !result.timedOut ? WEXITSTATUS(status) : -1;
    if (result.timedOut) result.err += "\n[" + program + " killed after " + std::to_string(timeoutSeconds) + " s]\n";
    return result;
}

}  // namespace

std::string makeTempDir()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array; the return
    // copies it into a string.
    char dir[] = "/tmp/blocksim-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return dir;
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text)
{
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so its contents are flushed before
    // the path is returned.
    std::ofstream(path) << text;
    return path;
}

Csv parseCsv(const std::string& text)
{
    return parseRunCsv(text);
}

ProcessResult runBlocksim(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    return runProcess(blocksimPath(), args, "", env);
}

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep whitespace and null bytes; a file that cannot be opened reads
    // as an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace blocksim::test
