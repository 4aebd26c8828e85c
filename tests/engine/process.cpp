/*
 * Helpers for tests that run a program and inspect its results. runProcess forks, executes the
 * program and collects its output streams and exit status; the rest create a scratch directory,
 * write input files into it and turn CSV text into a header and numeric rows. They share no state.
 */
#include "tests/engine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace blocksim::test {

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir)
{
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or read would never report end of file and the loop
    // below would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    // Draining both pipes together keeps the child from blocking on a full one while the parent
    // waits on the other.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP)) == 0) continue;
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[k].fd);
                // poll skips negative descriptors, so index 0 stays stdout and 1 stays stderr.
                fds[k].fd = -1;
                --open;
            } else {
                (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal gives -1; a failed chdir or execv shows up as 127.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string makeTempDir()
{
    char dir[] = "/tmp/blocksim-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return dir;
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text)
{
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, flushing the text before the path
    // is returned.
    std::ofstream(path) << text;
    return path;
}

Csv parseCsv(const std::string& text)
{
    Csv csv;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(cell);
        if (first) {
            csv.header = cells;
            first = false;
            continue;
        }
        std::vector<double> row;
        // Text that isn't a number becomes 0, and "1.5x" becomes 1.5.
        for (const auto& c : cells) row.push_back(std::strtod(c.c_str(), nullptr));
        csv.rows.push_back(row);
    }
    return csv;
}

}  // namespace blocksim::test
