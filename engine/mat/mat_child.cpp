/*
 * Runs a piece of work in a forked child and carries its results, or its failure, back over a
 * pipe. The child writes records that each start with a one-byte tag, and the parent hands data
 * records to the caller's collector until another tag or the end of the pipe arrives. It then
 * reaps the child and turns what it learned into a normal return or an exception. Both sides must
 * write and read the fields in the same order, as nothing but the tag describes them.
 */
#include "engine/mat/mat_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/base/dense_matrix.h"

// Sanitizers reserve terabytes of shadow address space: no address-space limit under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BLOCKSIM_MAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BLOCKSIM_MAT_SANITIZED 1
#endif
#endif

namespace blocksim::matchild {
namespace {

// Atomic because threads may share it; gInChild is set just in the child, which starts with a
// single thread.
std::atomic<bool> gIsolated{true};
bool gInChild = false;

// The work itself writes this tag before each of its records; childMain writes one of the other
// three as the last word.
constexpr char kData = 'D';
constexpr char kDone = 'K';
constexpr char kFailed = 'E';
constexpr char kOutOfMemory = 'A';

// What the process holds now: a child's limit comes on top.
std::size_t addressSpaceNow()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    const int got = std::fscanf(f, "%llu", &pages);
    std::fclose(f);
    // The first field counts pages: 1000 pages of 4096 bytes give 4096000. A result of 0 makes
    // applyLimits leave the memory limit out.
    return got == 1 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

void applyLimits(const Limits& limits, std::size_t base)
{
#ifndef BLOCKSIM_MAT_SANITIZED
    // RLIMIT_AS counts the whole address space, including what the child inherits from the parent,
    // so the allowance is added to `base`.
    if (limits.memoryBytes > 0 && base > 0) {
        const rlim_t bytes = static_cast<rlim_t>(base + limits.memoryBytes);
        const rlimit as{bytes, bytes};
        setrlimit(RLIMIT_AS, &as);
    }
#else
    (void)base;
#endif
    if (limits.seconds > 0) {
        // The soft limit raises SIGXCPU; the hard one, a second later, kills a child that survived
        // it.
        const rlimit cpu{limits.seconds, limits.seconds + 1};
        setrlimit(RLIMIT_CPU, &cpu);
        // Time spent blocked uses no CPU, so the limit above would not end such a child. With 10 s
        // of CPU the alarm comes after 20 s.
        alarm(limits.seconds * 2);  // wall time: a child stalled on a lock
    }
}

[[noreturn]] void childMain(int fd, const Limits& limits, std::size_t base, const std::function<void(Channel&)>& work)
{
    // Set before the work runs, so that isolated() answers false and a nested runWrite writes
    // directly instead of forking again.
    gInChild = true;
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    // The parent may ignore SIGPIPE, and a fork inherits that; by default, writing to a pipe
    // nobody reads ends the child.
    signal(SIGPIPE, SIG_DFL);
    applyLimits(limits, base);
    Channel out(fd);
    const char done = kDone, failed = kFailed, oom = kOutOfMemory;
    try {
        work(out);
        out.put(&done, 1);
    } catch (const std::bad_alloc&) {
        // bad_alloc is a std::exception too, so its handler has to come before the general one.
        // The tag already sits on the stack, and sending it allocates nothing.
        out.put(&oom, 1);
    } catch (const MatError& e) {
        out.put(&failed, 1);
        // 1 announces problem, file, variable and text; 0 announces the text alone. run() reads
        // them in this order.
        out.putU64(1);
        out.putU64(static_cast<std::uint64_t>(e.problem()));
        out.putText(e.file());
        out.putText(e.variable());
        out.putText(e.what());
    } catch (const std::exception& e) {
        out.put(&failed, 1);
        out.putU64(0);
        out.putText(e.what());
    } catch (...) {
        out.put(&failed, 1);
        out.putU64(0);
        out.putText("unknown failure");
    }
    _exit(0);
}

std::string deathReason(int status, const Limits& limits)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU || sig == SIGALRM) return "it took more than " + std::to_string(limits.seconds) + " s";
        if (sig == SIGKILL) return "it was stopped (out of memory?)";
        return "the MAT library crashed: signal " + std::to_string(sig);
    }
    return "the reader ended early, status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::string mebibytes(std::size_t bytes)
{
    // Rounds down: 268435456 bytes read as "256 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

void Channel::put(const void* data, std::size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        // A pipe may take just part of the data, so the loop goes on from where the write stopped.
        const ssize_t n = write(fd_, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);  // the parent is gone
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

void Channel::putText(const std::string& text)
{
    putU64(text.size());
    put(text.data(), text.size());
}

void Channel::get(void* data, std::size_t size)
{
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd_, at, size);
        if (n < 0 && errno == EINTR) continue;
        // read returns 0 once every write end is closed, which here means the child has gone.
        if (n <= 0) throw ChildDied{};
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint64_t Channel::getU64()
{
    std::uint64_t v = 0;
    get(&v, sizeof v);
    return v;
}

std::string Channel::getText(std::size_t maxSize)
{
    const std::uint64_t size = getU64();
    // Tested before the string is allocated, so a nonsensical length costs no memory.
    if (size > maxSize) throw ChildDied{};
    std::string text(static_cast<std::size_t>(size), '\0');
    get(text.data(), text.size());
    return text;
}

Limits readingLimits(const std::string& path)
{
    struct stat st {};
    const double fileBytes = ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
    // zlib inflates at most 1032-fold; matio holds a variable's data and we one converted copy.
    const double largest = static_cast<double>(kMaxMatrixElements) * 8.0;
    const double data = std::min(largest, fileBytes * 1032.0);
    Limits limits;
    // Twice the data, for the two copies, plus 256 MiB of working room. A 1 MB file that stays
    // below the matrix cap gets 2 * 1032 MB + 256 MiB, about 2.33 GB.
    limits.memoryBytes = static_cast<std::size_t>(2.0 * data) + (std::size_t{256} << 20);
    // 10 s plus one for each full 50 MB: a 120 MB file gets 12 s.
    limits.seconds = 10 + static_cast<unsigned>(fileBytes / 50e6);
    return limits;
}

void run(const std::string& file, MatProblem problem, const std::string& dying, const Limits& limits,
         const std::function<void(Channel& out)>& work, const std::function<void(Channel& in)>& collect)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw MatError(problem, file, "", dying + " (" + std::strerror(errno) + ")");
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // fewer switches for large matrices; the default is fine too
    const std::size_t base = addressSpaceNow();
    pid_t pid = -1;
    {
        // childMain never returns, so the child's copy of this lock stays held; code running there
        // has to ask inChild() before locking.
        const std::lock_guard<std::mutex> lock(matLock());
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            childMain(fds[1], limits, base, work);
        }
    }
    const int forkError = errno;
    // The parent must drop its own write end, or its reads would wait forever after the child's
    // death instead of seeing the end of the data.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        throw MatError(problem, file, "", dying + " (" + std::strerror(forkError) + ")");
    }
    Channel in(fds[0]);
    char tag = 0;
    bool died = false;
    try {
        for (;;) {
            in.get(&tag, 1);
            if (tag != kData) break;
            collect(in);
        }
    } catch (const ChildDied&) {
        died = true;
    } catch (...) {
        // The collector failed, so the rest is unwanted: the child is killed and reaped, leaving
        // no zombie, before the exception goes on.
        close(fds[0]);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw;
    }
    std::uint64_t isMat = 0, kind = 0;
    std::string errFile, errVariable, errText;
    if (!died && tag == kFailed) {
        try {
            isMat = in.getU64();
            if (isMat != 0) {
                kind = in.getU64();
                errFile = in.getText(1 << 20);
                errVariable = in.getText(1 << 20);
            }
            errText = in.getText(1 << 20);
        } catch (const ChildDied&) {
            died = true;
        }
    } else if (!died && tag != kDone && tag != kOutOfMemory) {
        died = true;
    }
    // Closed before the wait: a child still writing into a full pipe then fails at once, where
    // otherwise both processes would wait for each other.
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested first, because the tag may say failed while the texts after it were cut short.
    if (died) throw MatError(problem, file, "", dying + " (" + deathReason(status, limits) + ")");
    if (tag == kOutOfMemory)
        throw MatError(problem, file, "", dying + " (it needs more than " + mebibytes(limits.memoryBytes) + ")");
    if (tag == kFailed) {
        if (isMat != 0)
            throw MatError::line(static_cast<MatProblem>(kind), std::move(errFile), std::move(errVariable), errText);
        throw InputError(errText);
    }
}

void runWrite(const std::string& file, const std::function<void()>& write)
{
    if (!isolated()) {
        write();
        return;
    }
    // Zero limits make applyLimits set none. The work sends no data records, so the collector has
    // nothing to do and just the closing tag matters.
    run(
        file, MatProblem::WriteFailed, "cannot write", Limits{}, [&](Channel&) { write(); }, [](Channel&) {});
}

void setIsolated(bool isolated)
{
    gIsolated = isolated;
}

bool isolated()
{
    return gIsolated && !gInChild;
}

std::mutex& matLock()
{
    // Built on first use, which the language makes thread-safe, so it does not depend on the order
    // of static initialization.
    static std::mutex lock;
    return lock;
}

bool inChild()
{
    return gInChild;
}

}  // namespace blocksim::matchild
