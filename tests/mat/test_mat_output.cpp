// MAT outputs of every command: what -o names keeps its kind, and a failed write keeps the
// original and says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine/mat/mat_file.h"
#include "engine/model/matrix_literal.h"
#include "tests/support/process.h"

namespace blocksim::test {
namespace {

namespace fs = std::filesystem;

// Runs the blocksim binary as a child process in scratch directories and checks what it leaves on
// disk, its exit status and its error text. plantIn() makes the input for the riccati commands,
// and the command table supplies the argument lists for the first test. That test writes through
// links and a FIFO, the second adds an entry to an existing file, and the third caps the size of
// files so that writes fail midway. Results are read back with readMatMatrices() or compared byte
// for byte, and directory listings show whether temporary files stayed behind.
const std::string kExamples = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples";
// The first field is the file size limit that the full-disk test sets for each case; the runs that
// use this constant are expected to write whole files, so 0 must mean no cap.
const ProcessLimits kTimeout{0, 60};

// Writes a small discrete system that the dare solver can handle: B and A*B are [0; 1] and [1; 1],
// which are independent, so the system is controllable, and both weights are positive definite.
// The file is closed before its path is returned because another process opens it.
std::string plantIn(const std::string& dir)
{
    const std::string path = dir + "/plant.mat";
    MatWriter writer(path, MatVersion::Level5);
    writer.matrix("A", parseMatrixLiteral("[1 1; 0 1]"));
    writer.matrix("B", parseMatrixLiteral("[0; 1]"));
    writer.matrix("Q", parseMatrixLiteral("eye(2)"));
    writer.matrix("R", parseMatrixLiteral("1"));
    writer.close();
    return path;
}

// The commands that write a new MAT file at `out`, and a variable the file then holds.
struct MatCommand {
    const char* name;
    // Called once per run, not once per command, since the output path changes. It may also create
    // input files in dir, as the riccati row does when it calls plantIn().
    std::function<std::vector<std::string>(const std::string& dir, const std::string& out)> args;
    const char* variable;
};

const MatCommand kCommands[] = {
    {"run, level 5",
     [](const std::string&, const std::string& out) {
         return std::vector<std::string>{"run", kExamples + "/three_subsystems.yaml", "-o", out, "--format", "mat"};
     },
     "time"},
    {"run, level 7.3",
     [](const std::string&, const std::string& out) {
         return std::vector<std::string>{
             "run", kExamples + "/three_subsystems.yaml", "-o", out, "--format", "mat", "--mat-version", "7.3"};
     },
     "time"},
    {"riccati -o",
     [](const std::string& dir, const std::string& out) {
         return std::vector<std::string>{"riccati", "dare", "--model", plantIn(dir), "--A", "A",  "--B",
                                         "B",       "--Q",  "Q",       "--R",        "R",   "-o", out};
     },
     "P"},
    {"coordinate -o",
     [](const std::string&, const std::string& out) {
         return std::vector<std::string>{"coordinate", kExamples + "/coordination.yaml", "-o", out};
     },
     "x"},
};

// lstat() looks at the name itself; stat() would follow the link and report the target, so a link
// could never be told from a plain file. A path that does not exist gives false.
bool isLink(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isFifo(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Directory iteration has no defined order, so the names are sorted to be compared with a fixed
// list. Subdirectories are named but not entered.
std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A child that copies what comes through the FIFO into `copy`; it gives up after 30 s.
pid_t readFifoInto(const std::string& fifo, const std::string& copy)
{
    // Opening a FIFO for reading blocks until a writer opens it, so the reader must be its own
    // process; reading here would stop the test before it could start the command.
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM ends the child by default, so the parent's waitpid() returns even if the command
        // never opens the FIFO.
        alarm(30);
        const std::string bytes = readFile(fifo);
        writeFile(copy, bytes);
        // _exit() keeps the child from going on with the rest of the test and from flushing output
        // buffers it inherited from the parent.
        _exit(0);
    }
    return pid;
}

TEST(MatOutput, WhatTheOutputNamesKeepsItsKind)
{
    for (const MatCommand& c : kCommands) {
        SCOPED_TRACE(c.name);
        const TempDir temp;
        const std::string dir = temp.path();
        fs::create_directory(dir + "/real");
        writeFile(dir + "/real/target.mat", "old");
        // A relative link target is resolved from the directory that holds the link, so this works
        // wherever the test is run from. The second link points to a file that does not exist yet.
        fs::create_symlink("real/target.mat", dir + "/link.mat");
        fs::create_symlink("real/new.mat", dir + "/dangling.mat");
        ASSERT_EQ(mkfifo((dir + "/fifo.mat").c_str(), 0644), 0);

        // A link is followed: the file it points to is replaced, or made.
        for (const char* link : {"link.mat", "dangling.mat"}) {
            const ProcessResult r = runProcess(blocksimPath(), c.args(dir, dir + "/" + link), kTimeout);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(isLink(dir + "/" + link)) << link;
            // The old target held the text "old", which is no MAT file, so finding the variable
            // shows that new content arrived through the link.
            EXPECT_EQ(readMatMatrices(dir + "/" + link, {c.variable}).size(), 1u);
        }
        // The exact list shows that new.mat was made where the dangling link points and that no
        // temporary file stayed beside the targets.
        EXPECT_EQ(namesIn(dir + "/real"), (std::vector<std::string>{"new.mat", "target.mat"}));

        // A FIFO gets the finished file written into it.
        const pid_t reader = readFifoInto(dir + "/fifo.mat", dir + "/copy.mat");
        const ProcessResult r = runProcess(blocksimPath(), c.args(dir, dir + "/fifo.mat"), kTimeout);
        int status = 0;
        // The copy is complete only once the reader has ended, so this wait must come before
        // copy.mat is read.
        waitpid(reader, &status, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        // A command that renamed a finished file over the name would leave a regular file here.
        EXPECT_TRUE(isFifo(dir + "/fifo.mat"));
        EXPECT_EQ(readMatMatrices(dir + "/copy.mat", {c.variable}).size(), 1u);
    }
}

// The link points to the same file that --model reads, so input and output are one file.
TEST(MatOutput, WriteIntoAMatFileThroughALinkKeepsTheLink)
{
    const TempDir temp;
    const std::string dir = temp.path();
    const std::string plant = plantIn(dir);
    fs::create_symlink("plant.mat", dir + "/link.mat");
    ProcessResult r = runProcess(blocksimPath(),
                                 {"riccati", "dare", "--model", plant, "--A", "A", "--B", "B", "--Q", "Q", "--R", "R",
                                  "--write", dir + "/link.mat", "--entry", "P"},
                                 kTimeout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isLink(dir + "/link.mat"));
    // Finding both A and P shows that the entry was added to the existing file and did not replace
    // its contents.
    EXPECT_EQ(readMatMatrices(plant, {"A", "P"}).size(), 2u);

    ASSERT_EQ(mkfifo((dir + "/fifo.mat").c_str(), 0644), 0);
    r = runProcess(blocksimPath(),
                   {"riccati", "dare", "--model", plant, "--A", "A", "--B", "B", "--Q", "Q", "--R", "R", "--write",
                    dir + "/fifo.mat", "--entry", "P"},
                   kTimeout);
    // Unlike -o, --write refuses a FIFO; it must fail without replacing it.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "blocksim: " + dir + "/fifo.mat: cannot open: not a regular file\n");
    EXPECT_TRUE(isFifo(dir + "/fifo.mat"));
}

// The bytes a run's rows take in the spool: its CSV's rows times its columns.
long long spoolBytes(const std::vector<std::string>& csvRun)
{
    const ProcessResult r = runBlocksim(csvRun);
    const Csv csv = parseCsv(r.out);
    // For example, 101 rows of 4 columns take 101 * 4 * 8 = 3232 bytes.
    return static_cast<long long>(csv.rows.size() * csv.header.size() * sizeof(double));
}

TEST(MatOutput, AFullDiskKeepsTheOriginalAndSaysWhy)
{
    const std::string model = kExamples + "/three_subsystems.yaml";
    // The limit holds for each file, so a run's limit must be at least this size for the spool to
    // pass, yet smaller than the MAT file that follows. That is why the two run cases add only a
    // little to it.
    const long long spool = spoolBytes({"run", model});
    // Each limit lets the command get as far as the MAT file and stops it there.
    const struct {
        const char* name;
        std::vector<std::string> args;  // OUT stands for the output, PLANT for a plant file
        // In bytes. The first case uses 1024 to stop the spool itself, so the example must produce
        // more rows than fit in that. A Level 5 header alone takes 128 bytes, so no matrix fits
        // after it in the riccati -o case.
        long long limit;
        std::string after = "";  // what follows "blocksim: OUT: ", when not the usual "cannot write 'OUT': ..."
    } cases[] = {
        {"run, its rows spooled",
         {"run", model, "-o", "OUT", "--format", "mat"},
         1024,
         "cannot spool the rows to a temporary file: File too large"},
        {"run, level 5", {"run", model, "-o", "OUT", "--format", "mat"}, spool + 100},
        {"run, level 7.3", {"run", model, "-o", "OUT", "--format", "mat", "--mat-version", "7.3"}, spool + 2048},
        {"riccati -o, level 5",
         {"riccati", "dare", "--model", "PLANT", "--A", "A", "--B", "B", "--Q", "Q", "--R", "R", "-o", "OUT"},
         128},
        {"riccati -o, level 7.3",
         {"riccati", "dare", "--model", "PLANT", "--A", "A", "--B", "B", "--Q", "Q", "--R", "R", "-o", "OUT",
          "--mat-version", "7.3"},
         2048},
        {"riccati --write",
         {"riccati", "dare", "--model", "PLANT", "--A", "A", "--B", "B", "--Q", "Q", "--R", "R", "--write", "OUT",
          "--entry", "P"},
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir temp;
        const std::string dir = temp.path();
        const std::string plant = plantIn(dir);
        const std::string out = dir + "/X.mat";
        // A good file there already, larger than the limit: it must survive whole.
        std::string original;
        {
            // Written by the test process itself, which the limit does not touch; only the child
            // runs under it. The 40x40 matrix alone holds 1600 doubles, 12800 bytes of raw data.
            MatWriter writer(out, MatVersion::Level5);
            writer.matrix("old", DenseMatrix(40, 40, 1.0));
            writer.matrix("A", parseMatrixLiteral("[1 1; 0 1]"));
            writer.matrix("B", parseMatrixLiteral("[0; 1]"));
            writer.matrix("Q", parseMatrixLiteral("eye(2)"));
            writer.matrix("R", parseMatrixLiteral("1"));
            writer.close();
            // Read after close(), so these are the final bytes on disk.
            original = readFile(out);
        }
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            // Only an argument that equals the placeholder as a whole is replaced, on a copy,
            // since the table is const.
            if (a == "OUT") a = out;
            if (a == "PLANT") a = plant;
        }
        const ProcessResult r = runProcess(blocksimPath(), args, ProcessLimits{c.limit, 60});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.after.empty() ? "blocksim: cannot write '" + out + "': File too large\n"
                                         : "blocksim: " + out + ": " + c.after + "\n");
        // Compares bytes, so even a rewrite with equal matrices but a different header would show.
        EXPECT_EQ(readFile(out), original);
        // Capital X sorts before small p. The plant is made in every case, used or not, so one
        // list fits them all, and a leftover temporary file would break it.
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"X.mat", "plant.mat"}));
    }
}

}  // namespace
}  // namespace blocksim::test
