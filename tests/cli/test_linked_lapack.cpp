// The commands compute with the LAPACK and BLAS linked into them: the same
// bits, no threads of their own and no address-space appetite, whichever BLAS
// the machine provides or a process has already loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "riccati/riccati.h"
#include "tests/support/process.h"

// Runs the blocksim command with different BLAS libraries on offer and requires identical output,
// a single thread and a bounded address space. blasEnvs supplies the environments, and the bit
// comparisons take its first entry as the baseline for the others. Generated models come from a
// seeded sequence, so a given size has the same text in each run. The thread test forks the
// command itself, since it has to look at the child while output is waiting; the other tests go
// through the process helpers or, for the shared module, stay in this process. The last test
// checks the timeout of such a helper.
extern char** environ;

namespace blocksim::test {
namespace {

// How the child finds (or has) a BLAS and LAPACK.
struct BlasEnv {
    const char* name;
    std::vector<std::string> env;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanPreload = false;  // the sanitizer runtime must load first
#else
constexpr bool kCanPreload = true;
#endif

bool haveOpenBlas()
{
    return std::filesystem::exists(std::string(BLOCKSIM_TEST_OPENBLAS_DIR) + "/libblas.so.3");
}

// The reference libraries first, then OpenBLAS first; with `preloaded`, also a
// process that has OpenBLAS loaded before the command's own code runs.
std::vector<BlasEnv> blasEnvs(bool preloaded)
{
    const std::string ob = BLOCKSIM_TEST_OPENBLAS_DIR;
    // The reference entry is present on any machine and stays first: callers use front() as their
    // baseline, and without OpenBLAS it is the whole list.
    std::vector<BlasEnv> envs{{"reference BLAS first", {"LD_LIBRARY_PATH=" BLOCKSIM_TEST_REFERENCE_BLAS_DIRS}}};
    if (!haveOpenBlas()) return envs;
    envs.push_back({"OpenBLAS first", {"LD_LIBRARY_PATH=" + ob}});
    if (preloaded && kCanPreload)
        envs.push_back({"OpenBLAS preloaded", {"LD_PRELOAD=" + ob + "/libblas.so.3:" + ob + "/liblapack.so.3"}});
    return envs;
}

// Has to be a macro used directly in the test body, because GTEST_SKIP returns from the function
// it stands in.
#define SKIP_WITHOUT_OPENBLAS()                                              \
    if (!haveOpenBlas())                                                     \
    GTEST_SKIP() << "OpenBLAS is not installed (" BLOCKSIM_TEST_OPENBLAS_DIR \
                    "/libblas.so.3 missing; Debian package libopenblas0-pthread): nothing to compare against"

// A fixed pseudo-random sequence of values in [-1, 1], multiples of 1/1024.
struct Lcg {
    std::uint64_t state;
    double next()
    {
        // Unsigned arithmetic wraps modulo 2^64 by definition, so the sequence is the same on each
        // platform.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The remainder runs from 0 to 2000, so the numerator runs from -1000 to 1000. A remainder
        // of 1500 gives 500 / 1024 = 0.48828125, exact because the divisor is a power of two.
        return static_cast<double>(static_cast<int>((state >> 33) % 2001) - 1000) / 1024.0;
    }
};

// The generator comes by reference, so A and B of one model take different stretches of the same
// sequence.
std::string randomMatrix(std::size_t rows, std::size_t cols, double scale, Lcg& g)
{
    std::string text = "[";
    for (std::size_t i = 0; i < rows; ++i) {
        // Later rows start with five spaces, which keeps them inside the YAML block scalar that
        // writeSystem opens with an indent of four.
        text += i == 0 ? "" : ";\n     ";
        for (std::size_t j = 0; j < cols; ++j) {
            char number[32];
            // Seventeen significant digits are enough for a double to survive the trip through
            // text unchanged.
            std::snprintf(number, sizeof number, "%s%.17g", j == 0 ? "" : " ", g.next() * scale);
            text += number;
        }
    }
    return text + "]";
}

// A model whose workspace holds a random A (spectral radius near 1) and B.
std::string writeSystem(const std::string& dir, std::size_t n, std::size_t m)
{
    // The seed depends on the size alone: 60 by 20 gives 60020, so tests asking for that size get
    // the same system.
    Lcg g{n * 1000 + m};
    // The spectral radius of a random matrix is about the entries' standard deviation times
    // sqrt(n). The draws have a deviation near 0.56, so dividing by sqrt(n) leaves about 1.5 *
    // 0.56 = 0.85 at any size.
    const double scale = 1.5 / std::sqrt(static_cast<double>(n));
    return writeFile(dir, "system" + std::to_string(n) + "x" + std::to_string(m) + ".yaml",
                     "workspace:\n  A: |\n    " + randomMatrix(n, n, scale, g) + "\n  B: |\n    " +
                         randomMatrix(n, m, 1.0, g) + "\n");
}

// Q and R are identities sized to the system, eye(60) and eye(20) for 60 by 20. Callers may append
// further options at the end.
std::vector<std::string> dareArgs(const std::string& model, std::size_t n, std::size_t m)
{
    return {"riccati", "dare",
            "--model", model,
            "--A",     "A",
            "--B",     "B",
            "--Q",     "eye(" + std::to_string(n) + ")",
            "--R",     "eye(" + std::to_string(m) + ")",
            "--gain",  "--poles",
            "--report"};
}

TEST(LinkedLapack, RiccatiPHasTheSameBitsWhicheverBlas)
{
    SKIP_WITHOUT_OPENBLAS();
    const TempDir dir;
    struct Case {
        std::size_t n, m;
        std::vector<std::string> extra;  // a partitioned system: local solutions
    };
    // The partition must add up to the full size: 20 + 25 + 15 = 60 states and 4 + 4 + 4 = 12
    // inputs.
    const std::vector<Case> cases{{10, 3, {}},   {37, 5, {}},
                                  {60, 20, {}},  {60, 12, {"--N", "[20 25 15]", "--M", "[4 4 4]"}},
                                  {130, 30, {}}, {200, 40, {}}};
    for (const Case& c : cases) {
        std::vector<std::string> args = dareArgs(writeSystem(dir.path(), c.n, c.m), c.n, c.m);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const std::vector<BlasEnv> envs = blasEnvs(true);
        const ProcessResult want = runBlocksim(args, envs.front().env);
        // The baseline has to succeed and print a P before anything is compared with it; otherwise
        // two runs failing alike would count as equal.
        ASSERT_EQ(want.status, 0) << "n = " << c.n << ": " << want.err;
        ASSERT_EQ(want.out.rfind("P = [", 0), 0u) << want.out.substr(0, 200);
        for (std::size_t k = 1; k < envs.size(); ++k) {
            const ProcessResult got = runBlocksim(args, envs[k].env);
            EXPECT_EQ(got.status, 0) << envs[k].name << ", n = " << c.n << ": " << got.err;
            // Comparing inside EXPECT_TRUE keeps a failure readable, where EXPECT_EQ would print
            // both outputs, up to a 200 by 200 matrix each.
            EXPECT_TRUE(got.out == want.out) << envs[k].name << ", n = " << c.n << ": output differs";
        }
    }
}

TEST(LinkedLapack, CoordinateHasTheSameBitsWhicheverBlas)
{
    SKIP_WITHOUT_OPENBLAS();
    const TempDir dir;
    const std::string examples = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/";
    const std::string local = readFile(examples + "coordination.yaml");
    const std::string key = "riccati: local";
    // Without this check a missing key would make replace throw on npos.
    ASSERT_NE(local.find(key), std::string::npos);
    std::string central = local;
    central.replace(central.find(key), key.size(), "riccati: central");
    std::filesystem::copy_file(examples + "coordination_disturbance.csv", dir.path() + "/coordination_disturbance.csv");
    for (const auto& [name, text] : {std::pair{"local", local}, std::pair{"central", central}}) {
        const std::string model = writeFile(dir.path(), std::string(name) + ".yaml", text);
        std::string first;  // all the first environment's run wrote
        for (const BlasEnv& e : blasEnvs(true)) {
            // The file names do not depend on the environment, so a path echoed in the output
            // cannot cause a difference.
            const std::string out = dir.path() + "/" + name + ".csv";
            const std::string centralised = dir.path() + "/" + name + "_centralised.csv";
            const ProcessResult r = runBlocksim({"coordinate", model, "-o", out, "--centralised", centralised}, e.env);
            ASSERT_EQ(r.status, 0) << e.name << ", riccati: " << name << ": " << r.err;
            // The NUL separators mark where each part ends, so text that moved from one stream to
            // another still shows as a difference. They also keep the string from being empty,
            // which is how the next line recognises the first run.
            const std::string all = r.out + '\0' + r.err + '\0' + readFile(out) + '\0' + readFile(centralised);
            if (first.empty()) first = all;
            EXPECT_TRUE(all == first) << e.name << ", riccati: " << name << ": output differs";
        }
    }
}

TEST(LinkedLapack, ASharedModuleKeepsItsOwnLapackBesideAnotherBlas)
{
    SKIP_WITHOUT_OPENBLAS();
    const int n = 60, m = 20;
    Lcg g{7};
    DenseMatrix A(n, n), B(n, m), Q(n, n), R(m, m);
    // The braces compile because n is a constant that a double holds exactly; an int known only at
    // run time would be a narrowing error.
    for (double& x : A.data) x = g.next() * 1.5 / std::sqrt(double{n});
    for (double& x : B.data) x = g.next();
    for (int i = 0; i < n; ++i) Q.at(i, i) = 1.0;
    for (int i = 0; i < m; ++i) R.at(i, i) = 1.0;
    // Computed before the other library is loaded, with the solver linked into this test.
    const DenseMatrix want = solveDare(A, B, Q, R);

    // What an interpreter that imported a numerical package first holds.
    const std::string openblas = std::string(BLOCKSIM_TEST_OPENBLAS_DIR) + "/liblapack.so.3";
    // RTLD_GLOBAL offers OpenBLAS's symbols to modules loaded later, so the order matters: a probe
    // that left dgemm_ to the global scope would now bind to this one. The dlsym check confirms
    // that the symbol is visible there.
    void* other = dlopen(openblas.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(other, nullptr) << dlerror();
    ASSERT_NE(dlsym(RTLD_DEFAULT, "dgemm_"), nullptr);
    void* probe = dlopen(BLOCKSIM_TEST_LAPACK_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    using ProbeDare = int (*)(int, int, const double*, const double*, double*);
    // Nothing checks this signature against the module; the ProbeDare type has to be kept in step
    // with it by hand.
    const auto dare = reinterpret_cast<ProbeDare>(dlsym(probe, "blocksimProbeDare"));
    ASSERT_NE(dare, nullptr) << dlerror();
    std::vector<double> got(want.size());
    ASSERT_EQ(dare(n, m, A.data.data(), B.data.data(), got.data()), 0);
    EXPECT_EQ(std::memcmp(got.data(), want.data.data(), got.size() * sizeof(double)), 0)
        << "the module's P is not the linked LAPACK's";
    dlclose(probe);
}

// A child whose standard output and error are one-page pipes, read only after
// its thread count has been taken: it cannot get far past what it has written
// before it is looked at again.
struct Sampled {
    // Stays -1 unless the child exits by itself, so a failed pipe, a signal and a timeout all read
    // as failure.
    int status = -1;
    int mostThreads = 0;
    int looks = 0;  // thread counts taken while output of the child waited unread
    std::string err;
    bool timedOut = false;
};

// Counts the entries of /proc/PID/task, one for each thread. The error-code overloads make a
// vanished process end the loop instead of throwing, and a count of 0 cannot raise the caller's
// maximum.
int threadsOf(pid_t pid)
{
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

Sampled sampleThreads(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeoutSeconds)
{
    Sampled s;
    int pipes[2][2];
    // Close-on-exec keeps the original descriptors out of the command. The copies dup2 makes in
    // the child do not carry the flag, so its output and error stay open.
    if (pipe2(pipes[0], O_CLOEXEC) != 0 || pipe2(pipes[1], O_CLOEXEC) != 0) return s;
    for (auto& p : pipes) fcntl(p[1], F_SETPIPE_SZ, 4096);
    const std::string program = blocksimPath();
    std::vector<std::string> envText = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name keeps its equals sign, so an override of PATH= does not also drop a variable
        // whose name merely begins with PATH.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& over : env) replaced = replaced || over.compare(0, name.size(), name) == 0;
        if (!replaced) envText.push_back(entry);
    }
    // These arrays point into envText, args and program, which must not change until execve. They
    // are filled before the fork so that the child need not allocate memory.
    std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
    for (auto& e : envText) envp.push_back(e.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipes[0][1], 1);
        dup2(pipes[1][1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    close(pipes[0][1]);
    close(pipes[1][1]);
    // Lets the draining loops stop at an empty pipe. Only the read ends change, so the child still
    // blocks when it writes to a full one.
    for (auto& p : pipes) fcntl(p[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    char buf[65536];
    while (pid > 0) {
        // Counted before waitpid but used only if the child had not ended by then, so the figure
        // belongs to a running process.
        const int threads = threadsOf(pid);
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        s.mostThreads = std::max(s.mostThreads, threads);
        for (int k = 0; k < 2; ++k) {
            int queued = 0;
            // FIONREAD reports the waiting bytes without taking them. The threads are counted
            // again before the read below makes room and lets a blocked child go on.
            if (ioctl(pipes[k][0], FIONREAD, &queued) != 0 || queued == 0) continue;
            s.mostThreads = std::max(s.mostThreads, threadsOf(pid));
            ++s.looks;
            for (ssize_t n; (n = read(pipes[k][0], buf, sizeof buf)) > 0;)
                if (k == 1) s.err.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // A blocking wait is right here: the child has been sent SIGKILL, and reaping it
            // leaves no zombie.
            waitpid(pid, &status, 0);
            s.timedOut = true;
            s.err += "\n[killed after " + std::to_string(timeoutSeconds) + " s]";
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Collects error text written between the last pass of the loop and the child's end.
    for (ssize_t n; (n = read(pipes[1][0], buf, sizeof buf)) > 0;) s.err.append(buf, static_cast<std::size_t>(n));
    for (auto& p : pipes) close(p[0]);
    s.status = !s.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

TEST(LinkedLapack, CommandsRunOnOneThreadThroughout)
{
    const TempDir dir;
    const std::string run = writeFile(dir.path(), "long.yaml",
                                      "stop_time: 100000\nblocks:\n  - {name: c, constant: [1, 2, 3]}\nlog: [c]\n");
    const std::string examples = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/";
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases{
        {"run", {"run", run}},
        {"riccati dare", dareArgs(writeSystem(dir.path(), 60, 20), 60, 20)},
        {"coordinate --centralised",
         {"coordinate", examples + "coordination.yaml", "-o", "-", "--centralised", dir.path() + "/c.csv"}},
    };
    for (const Case& c : cases) {
        // The preloaded case is left out, since OpenBLAS can start worker threads of its own
        // merely by being loaded. The reference environment alone is still worth checking, so
        // nothing is skipped without OpenBLAS.
        for (const BlasEnv& e : blasEnvs(false)) {
            // The leak checker's own tracer thread at exit is not the command's.
            std::vector<std::string> env = e.env;
            env.push_back("ASAN_OPTIONS=detect_leaks=0");
            const Sampled s = sampleThreads(c.args, env, 60);
            EXPECT_EQ(s.status, 0) << c.what << ", " << e.name << ": " << s.err;
            // Guards against an empty success, where the child finished without once being seen
            // with output waiting.
            EXPECT_GT(s.looks, 0) << c.what << ": never caught in mid-run";
            EXPECT_EQ(s.mostThreads, 1) << c.what << ", " << e.name;
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory needs more than the limit
TEST(LinkedLapack, EveryCommandRunsUnderAnAddressSpaceLimit)
{
    const TempDir dir;
    const std::string model = writeFile(dir.path(), "one.yaml", "stop_time: 1\nblocks:\n  - {name: c, constant: 1}\n");
    const std::string csv = writeFile(dir.path(), "run.csv", "time,c[0]\n0,1\n1,1\n");
    const std::string examples = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/";
    const std::vector<std::vector<std::string>> commands{
        {"run", model},
        {"check", model},
        {"plot", csv, "-o", dir.path() + "/run.svg"},
        dareArgs(writeSystem(dir.path(), 60, 20), 60, 20),
        {"coordinate", examples + "coordination.yaml", "-o", dir.path() + "/c.csv", "--centralised",
         dir.path() + "/central.csv"},
    };
    for (const auto& args : commands) {
        for (const BlasEnv& e : blasEnvs(false)) {
            // The shell takes the program path as $0 and the rest as "$@". ulimit -v counts in
            // KiB, so the limit is about 1 GB, and exec makes the command's status the one
            // reported.
            std::vector<std::string> limited{"-c", "ulimit -v 1000000 && exec \"$0\" \"$@\"", blocksimPath()};
            limited.insert(limited.end(), args.begin(), args.end());
            const ProcessResult r = runProcess("/bin/sh", limited, "", e.env, 60);
            EXPECT_EQ(r.status, 0) << args.front() << ", " << e.name << ": " << r.err;
        }
    }
}
#endif

// A child that hangs is killed at its deadline, with what it said before, even
// when a process it started holds its pipes open.
TEST(ChildTimeout, AHangingChildIsKilledWithWhatItSaid)
{
    // The second script leaves a background process holding the pipes, so end of file does not
    // come with the kill. The last closes both pipes early, so end of file comes while the child
    // is still running.
    const std::vector<std::string> scripts{"echo seen; exec sleep 30", "echo seen; sleep 30 & exec sleep 30",
                                           "echo seen; exec sleep 30 >/dev/null",
                                           "echo seen; exec sleep 30 >/dev/null 2>&1"};
    for (const std::string& script : scripts) {
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = runProcess("/bin/sh", {"-c", script}, "", {}, 1);
        // The bound lies between the 1 s timeout and the 30 s sleep, so waiting for a sleeper to
        // finish fails the test while a slow machine has room.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << script;
        EXPECT_TRUE(r.timedOut) << script;
        EXPECT_EQ(r.status, -1) << script;
        EXPECT_EQ(r.out, "seen\n") << script;
        EXPECT_EQ(r.err, "\n[/bin/sh killed after 1 s]\n") << script;
    }
}

}  // namespace
}  // namespace blocksim::test
