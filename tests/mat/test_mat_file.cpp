// The MAT module on the scipy-made fixtures in data/ and on files it writes itself.
#include <gtest/gtest.h>
#include <matio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/mat/mat_file.h"
#include "tests/mat/mat_dump.h"

namespace blocksim {
namespace {

namespace fs = std::filesystem;

// The build has to define BLOCKSIM_MAT_TEST_DATA as the fixture directory. Each use adds its own
// "/", and a test that changes a fixture works on a copy in a TempDir.
const std::string kData = BLOCKSIM_MAT_TEST_DATA;

// Owns a fresh directory for one test and removes it with its contents at scope exit, also when an
// ASSERT returns early. Keep it a single local: a copy would remove the same directory when it is
// destroyed.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "blocksim-mat-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer it is given, so pattern has to be a writable
        // string and not a literal.
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        // With an error_code a failed removal is reported there and not thrown; an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The `{}` is the end-of-stream iterator. A file that cannot be opened gives an empty string,
    // not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // read that follows sees all the bytes. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the action and hands back a copy of the MatError it throws, so a test can check problem,
// variable and text together. An exception of another type is not caught here and goes on to fail
// the test.
MatError caught(const std::function<void()>& action)
{
    try {
        action();
    } catch (const MatError& e) {
        return e;
    }
    ADD_FAILURE() << "no MatError";
    // ADD_FAILURE does not leave the function, so something must be returned. No test here expects
    // WriteFailed, so a caller's check on the problem fails too.
    return MatError(MatProblem::WriteFailed, "", "", "");
}

// Takes the values column by column: matrix(2, 3, {1, 2, 3, 4, 5, 6}) has 1 and 2 in its first
// column. Nothing here compares the number of values with rows * cols, so the caller must keep
// them equal.
DenseMatrix matrix(std::int32_t rows, std::int32_t cols, std::vector<double> data)
{
    DenseMatrix m(rows, cols);
    m.data = std::move(data);
    return m;
}

TEST(MatRead, EveryRealDoubleMatrixOfEachLevelInFileOrder)
{
    // The three files are held to one set of expectations, so level 5, compressed level 5 and
    // level 4 have to give the same variables in the same order.
    for (const char* file : {"plant_scipy.mat", "plant_scipy_compressed.mat", "plant_scipy_v4.mat"}) {
        SCOPED_TRACE(file);
        const auto vars = readMatMatrices(kData + "/" + file);
        // ASSERT and not EXPECT: the lines below index up to vars[5], which must not be reached
        // with a shorter list.
        ASSERT_EQ(vars.size(), 7u);
        EXPECT_EQ(vars[0].name, "A");
        EXPECT_EQ(vars[1].name, "B");
        EXPECT_EQ(vars[1].value.rows, 6);
        EXPECT_EQ(vars[1].value.cols, 3);
        // Row 3 of column 0 is element 3 of the flat data; a reader that took the 6x3 matrix by
        // rows would pick element 3 * 3 + 0 = 9.
        EXPECT_EQ(vars[1].value.at(3, 0), 0.03);  // column-major as the file has it
        EXPECT_EQ(vars[2].value.at(0, 0), 15.232212525020772);
        EXPECT_EQ(vars[5].name, "N");
        EXPECT_EQ(vars[5].value.rows, 1);
    }
}

// Integer and logical arrays read as doubles; a whole-file read skips the other kinds, or
// refuses the first of them by name when asked to (a model's workspace).
TEST(MatRead, AllTakesWhatReadsAsARealDoubleMatrix)
{
    const auto vars = readMatMatrices(kData + "/kinds.mat");
    ASSERT_EQ(vars.size(), 5u);
    EXPECT_EQ(vars[0].name, "good");
    EXPECT_EQ(vars[0].value.data, (std::vector<double>{1, 3, 2, 4}));
    EXPECT_EQ(vars[1].name, "empty");
    EXPECT_EQ(vars[1].value.size(), 0u);
    EXPECT_EQ(vars[2].name, "sparse");  // real sparse: its dense matrix
    EXPECT_EQ(vars[2].value.data, (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(vars[3].name, "int");
    EXPECT_EQ(vars[3].value.data, (std::vector<double>{1, 2}));
    EXPECT_EQ(vars[4].name, "logic");
    EXPECT_EQ(vars[4].value.data, (std::vector<double>{1, 0}));
    // The fixture holds further unreadable kinds, such as text and cells. The message names only
    // 'cplx', as reading stops at the first one.
    const MatError e = caught([&] { readMatMatrices(kData + "/kinds.mat", MatOthers::Refuse); });
    EXPECT_EQ(e.problem(), MatProblem::WrongKind);
    EXPECT_EQ(std::string(e.what()),
              kData + "/kinds.mat: variable 'cplx': complex; only real double 2-D matrices are read");
}

// Every integer class converts exactly; a 64-bit value a double cannot hold is refused.
TEST(MatRead, IntegerClassesConvertExactlyOrNotAtAll)
{
    TempDir dir;
    const std::string path = dir / "ints.mat";
    // The file is made with matio directly because the test needs a chosen integer class for each
    // variable.
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(mat, nullptr);
    std::size_t dims[2] = {1, 2};
    const std::int8_t i8[] = {-128, 127};
    const std::uint16_t u16[] = {0, 65535};
    // 2147483648 does not fit an int, so the lowest value is reached by subtraction.
    const std::int32_t i32[] = {-2147483647 - 1, 5};
    const std::uint32_t u32[] = {4294967295u, 0};
    // Size alone is no ground for refusal: both values are powers of two apart from the sign, so a
    // double holds them exactly although 2^62 is far above 2^53.
    const std::int64_t i64[] = {-(std::int64_t{1} << 53), std::int64_t{1} << 62};
    // 2^53 + 1 needs 54 significant bits and a double has 53, so conversion would silently give
    // 9007199254740992.
    const std::int64_t odd64[] = {(std::int64_t{1} << 53) + 1, 0};
    // All 64 bits are set; as a double this would round up to 2^64.
    const std::uint64_t u64[] = {~std::uint64_t{0}, 1};
    const struct {
        const char* name;
        matio_classes cls;
        matio_types type;
        const void* data;
    } vars[] = {
        {"i8", MAT_C_INT8, MAT_T_INT8, i8},       {"u16", MAT_C_UINT16, MAT_T_UINT16, u16},
        {"i32", MAT_C_INT32, MAT_T_INT32, i32},   {"u32", MAT_C_UINT32, MAT_T_UINT32, u32},
        {"i64", MAT_C_INT64, MAT_T_INT64, i64},   {"odd64", MAT_C_INT64, MAT_T_INT64, odd64},
        {"u64", MAT_C_UINT64, MAT_T_UINT64, u64},
    };
    for (const auto& v : vars) {
        // With options 0 matio copies the values, so Mat_VarFree below frees matio's copy and not
        // the local arrays.
        matvar_t* var = Mat_VarCreate(v.name, v.cls, v.type, 2, dims, const_cast<void*>(v.data), 0);
        ASSERT_NE(var, nullptr);
        ASSERT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
        Mat_VarFree(var);
    }
    // The file must be closed before it is read back, so that everything written has reached it.
    Mat_Close(mat);
    // The names fix the indexes used below. The file also holds odd64 and u64, which do not
    // disturb a read that does not ask for them.
    const auto read = readMatMatrices(path, {"i8", "u16", "i32", "u32", "i64"});
    EXPECT_EQ(read[0].value.data, (std::vector<double>{-128, 127}));
    EXPECT_EQ(read[1].value.data, (std::vector<double>{0, 65535}));
    EXPECT_EQ(read[2].value.data, (std::vector<double>{-2147483648.0, 5}));
    EXPECT_EQ(read[3].value.data, (std::vector<double>{4294967295.0, 0}));
    EXPECT_EQ(read[4].value.data, (std::vector<double>{-9007199254740992.0, 4611686018427387904.0}));
    // The message has to show the integer as stored. Printing it by way of a double would show the
    // rounded number and hide the reason for the refusal.
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"odd64", "9007199254740993"}, {"u64", "18446744073709551615"}}) {
        const MatError e = caught([&] { readMatMatrices(path, {name}); });
        EXPECT_EQ(e.problem(), MatProblem::WrongKind);
        EXPECT_EQ(std::string(e.what()), path + ": variable '" + name + "': integer (" +
                                             (name == "odd64" ? "int64" : "uint64") + ") value " + value +
                                             " is not exactly a double; only real double 2-D matrices are read");
    }
    // A whole-file read refuses the file at the first value it cannot take, in either mode.
    EXPECT_EQ(caught([&] { readMatMatrices(path); }).variable(), "odd64");
}

TEST(MatRead, NamedVariablesInTheOrderAsked)
{
    // A comes first in the file, so asking for R before A tells request order apart from file
    // order.
    const auto vars = readMatMatrices(kData + "/plant_scipy.mat", {"R", "A"});
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].name, "R");
    EXPECT_EQ(vars[0].value.data, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(vars[1].name, "A");
}

TEST(MatRead, EachBadKindIsNamed)
{
    const std::string file = kData + "/kinds.mat";
    const struct {
        const char* name;
        MatProblem problem;
        const char* message;
    } cases[] = {
        {"cplx", MatProblem::WrongKind, "variable 'cplx': complex; only real double 2-D matrices are read"},
        {"text", MatProblem::WrongKind, "variable 'text': char;"},
        {"cells", MatProblem::WrongKind, "variable 'cells': a cell array;"},
        {"record", MatProblem::WrongKind, "variable 'record': a struct;"},
        {"single", MatProblem::WrongKind, "variable 'single': single precision;"},
        {"cube", MatProblem::TooManyDims, "variable 'cube': has 3 dimensions (2x2x2); only real double 2-D"},
        {"absent", MatProblem::Missing, "variable 'absent': not found"},
        {"1x", MatProblem::BadName, "variable '1x': name is not an identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A readable variable is asked for first, so the error must come from the second name and
        // must not be lost behind a success.
        const MatError e = caught([&] { readMatMatrices(file, {"good", c.name}); });
        EXPECT_EQ(e.problem(), c.problem);
        EXPECT_EQ(e.variable(), c.name);
        // Some expected messages are only the start of the line, so this is a search, with the
        // file name in front to pin where the message begins.
        EXPECT_NE(std::string(e.what()).find(file + ": " + c.message), std::string::npos) << e.what();
    }
}

// MATLAB stores a double matrix of small whole numbers as bytes on disk; it is still a
// double matrix, read as such, compressed or not.
TEST(MatRead, DoublesStoredCompactlyReadAsDoubles)
{
    TempDir dir;
    for (matio_compression compression : {MAT_COMPRESSION_NONE, MAT_COMPRESSION_ZLIB}) {
        const std::string path = dir / "compact.mat";
        mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
        ASSERT_NE(mat, nullptr);
        std::size_t dims[2] = {2, 2};
        // 200 shows whether the bytes are taken as unsigned: as a signed byte it would read as 200
        // - 256 = -56.
        std::uint8_t bytes[4] = {1, 0, 0, 200};
        // The class says what the variable is (double) and the type says how its values are stored
        // (uint8). The reader has to go by the class when it decides whether to accept the
        // variable.
        matvar_t* var = Mat_VarCreate("E", MAT_C_DOUBLE, MAT_T_UINT8, 2, dims, bytes, 0);
        ASSERT_EQ(Mat_VarWrite(mat, var, compression), 0);
        Mat_VarFree(var);
        Mat_Close(mat);
        const auto vars = readMatMatrices(path, {"E"});
        EXPECT_EQ(vars[0].value.data, (std::vector<double>{1, 0, 0, 200}));
    }
}

TEST(MatRead, FilesThatAreNotMatFiles)
{
    TempDir dir;
    writeBytes(dir / "text.mat", "A = [1 2; 3 4]\n");
    writeBytes(dir / "empty.mat", "");
    // The cases separate a path that cannot be read as a file (absent, or a directory) from a file
    // whose content is wrong. An empty file belongs to the second group, with its own wording.
    const struct {
        std::string path;
        MatProblem problem;
        std::string message;
    } cases[] = {
        {dir / "text.mat", MatProblem::NotMatFile, dir / "text.mat: not a MAT file"},
        {dir / "empty.mat", MatProblem::NotMatFile, dir / "empty.mat: not a MAT file (empty)"},
        {dir / "none.mat", MatProblem::CannotOpen, dir / "none.mat: cannot open: No such file or directory"},
        {dir.path, MatProblem::CannotOpen, dir.path + ": cannot open: not a regular file"},
    };
    for (const auto& c : cases) {
        const MatError e = caught([&] { readMatMatrices(c.path); });
        EXPECT_EQ(e.problem(), c.problem) << e.what();
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Every prefix of a file that cuts a wanted variable short is refused, never read as less.
TEST(MatRead, TruncatedFilesAreRefused)
{
    TempDir dir;
    for (const char* file : {"plant_scipy.mat", "plant_scipy_compressed.mat"}) {
        const std::string bytes = readBytes(kData + "/" + file);
        // 7 and 8 share no factor, so eight successive cuts fall on all eight offsets within the
        // 8-byte units of a level 5 file. The small cuts end inside the header.
        for (std::size_t cut = 1; cut < bytes.size(); cut += 7) {
            writeBytes(dir / "cut.mat", bytes.substr(0, cut));
            try {
                // Asking by name matters: a variable lost with the tail then has to be reported as
                // Missing, where a whole-file read could return a shorter list.
                const auto vars = readMatMatrices(dir / "cut.mat", {"A", "B", "P", "R", "Q2ui", "N", "M"});
                ADD_FAILURE() << file << " cut at " << cut << " read";
            } catch (const MatError& e) {
                // A cut may spoil the header, fall between two variables or land inside one, so
                // three problems are accepted. Success, or another kind of MatError, is a failure.
                EXPECT_TRUE(e.problem() == MatProblem::Corrupt || e.problem() == MatProblem::NotMatFile ||
                            e.problem() == MatProblem::Missing)
                    << e.what();
            }
        }
    }
}

// Hand-made level 5 files: the header, then tagged elements.
std::string level5Header()
{
    std::string text = "MATLAB 5.0 MAT-file, hand made";
    text.resize(116, ' ');
    // The level 5 header is 128 bytes: 116 of text, 8 of subsystem offset, 2 of version and 2 of
    // byte order. The explicit length 4 is needed because the literal starts with a NUL. "IM"
    // declares little-endian data.
    return text + std::string(8, '\0') + std::string("\x00\x01IM", 4);
}

// Copies the values in the host's byte order, which has to be little-endian to agree with the "IM"
// in the header.
std::string u32s(const std::vector<std::uint32_t>& values)
{
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// The tag carries the unpadded length, and zeros then fill the data up to a multiple of 8. One
// byte of data gets (8 - 1) % 8 = 7 zeros; for 8 bytes the outer % 8 turns 8 into 0, so no padding
// is added.
std::string element(std::uint32_t type, const std::string& data)
{
    std::string out = u32s({type, static_cast<std::uint32_t>(data.size())}) + data;
    out.resize(out.size() + (8 - data.size() % 8) % 8, '\0');
    return out;
}

// A double array `name` of `dims` whose real part stores `values`; `declaredBytes` (when
// set) replaces the data tag's byte count, with no padding after it.
std::string doubleArray(const std::string& name, const std::vector<std::uint32_t>& dims,
                        const std::vector<double>& values, std::uint32_t declaredBytes = 0)
{
    std::string data(values.size() * 8, '\0');
    std::memcpy(data.data(), values.data(), data.size());
    // The parts of an array have a fixed order: flags, dimensions, name, then the values.
    std::string body = element(6, u32s({6, 0})) + element(5, u32s(dims)) + element(1, name);
    // Only this inner tag can be made to lie. The enclosing element below is given the bytes
    // really present, so the fault under test is the single wrong count.
    body += declaredBytes != 0 ? u32s({9, declaredBytes}) + data : element(9, data);
    return element(14, body);
}

// A corrupt file is one line naming the file and what is wrong: never zeros for data it
// lacks, never a crash of the MAT library, never a line as long as what the file declares.
TEST(MatRead, CorruptFilesAreOneShortLine)
{
    TempDir dir;
    // A 2x2 matrix needs 4 values. Here one is stored and its tag truthfully says 8 bytes, so the
    // dimensions and the data disagree.
    writeBytes(dir / "short.mat", level5Header() + doubleArray("A", {2, 2}, {7}));
    // The same single value, but its tag promises 32 bytes, as a 2x2 matrix would need, and the
    // file ends after 8.
    writeBytes(dir / "cut.mat", level5Header() + doubleArray("A", {2, 2}, {7}, 32));
    // 100000 dimensions of 1 multiply to one element, which matches the one value stored, so the
    // number of dimensions is the only thing to object to.
    writeBytes(dir / "dims.mat", level5Header() + doubleArray("A", std::vector<std::uint32_t>(100000, 1), {7}));
    // A cell array that declares 20000 * 20000 = 400 million cells and stores none of them.
    writeBytes(dir / "cells.mat", level5Header() + element(14, element(6, u32s({1, 0})) +
                                                                   element(5, u32s({20000, 20000})) + element(1, "C")));
    const struct {
        std::string path;
        std::string variable;  // asked for by name; empty: every matrix
        std::string message;   // the whole line, or its start when it ends in "..."
    } cases[] = {
        {dir / "short.mat", "A", dir / "short.mat: variable 'A': truncated or corrupt (2x2 but 1 element stored)"},
        {dir / "short.mat", "", dir / "short.mat: variable 'A': truncated or corrupt (2x2 but 1 element stored)"},
        {dir / "cut.mat", "A",
         dir / "cut.mat: variable 'A': truncated or corrupt (2x2 but its data runs past the end of the file)"},
        {dir / "dims.mat", "A",
         dir / "dims.mat: variable 'A': has 100000 dimensions (1x1x1x1x1x1x1x1x...); only real double 2-D matrices "
               "are read"},
        {dir / "cells.mat", "", dir / "cells.mat: variable 'C': truncated or corrupt..."},
        {kData + "/hdf5_crash.mat", "", kData + "/hdf5_crash.mat: truncated or corrupt..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.variable);
        const MatError e = caught([&] {
            if (c.variable.empty()) {
                readMatMatrices(c.path);
            } else {
                readMatMatrices(c.path, {c.variable});
            }
        });
        const std::string line = e.what();
        // Only a trailing "..." means a prefix match. The dims.mat message has its "..." in the
        // middle, so it is compared whole.
        if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(line.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3));
        } else {
            EXPECT_EQ(line, c.message);
        }
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // Written out in full, the dimensions in dims.mat alone would take 199999 characters. The
        // line includes the path, so the bound also relies on directories with reasonably short
        // names.
        EXPECT_LT(line.size(), 400u);
    }
}

TEST(MatRead, ATruncatedLevel73FileSaysWhatHdf5Found)
{
    TempDir dir;
    const std::string path = dir / "big.mat";
    MatWriter writer(path, MatVersion::Level73);
    writer.matrix("A", DenseMatrix(40, 40, 1.5));
    writer.close();
    const std::string bytes = readBytes(path);
    // The front half keeps the start of the file, so it is still recognised as level 7.3, while
    // the length HDF5 recorded in it now lies beyond the real end.
    writeBytes(path, bytes.substr(0, bytes.size() / 2));
    const MatError e = caught([&] { readMatMatrices(path); });
    EXPECT_EQ(e.problem(), MatProblem::Corrupt);
    EXPECT_EQ(std::string(e.what()), path + ": truncated or corrupt (HDF5: File has been truncated)");
}

TEST(MatWrite, MatricesAndNamesReadBackAtLevels5And73)
{
    TempDir dir;
    // The values here and in `tall` are ones that a conversion or a text round trip easily loses:
    // a negative zero, a subnormal (1e-310), infinity and NaN.
    const DenseMatrix a = matrix(2, 3, {1, 2, 3, 4, 5, -0.0});
    const DenseMatrix tall = matrix(3, 1, {1e-310, std::numeric_limits<double>::infinity(), std::nan("")});
    for (MatVersion version : {MatVersion::Level5, MatVersion::Level73}) {
        SCOPED_TRACE(matVersionName(version));
        const std::string path = dir / "out.mat";
        MatWriter writer(path, version);
        writer.matrix("a", a);
        writer.strings("names", {"x:0", "sub1"});
        writer.matrix("tall", tall);
        // An empty matrix still has a shape: the 4 columns have to survive although there are no
        // values.
        writer.matrix("none", DenseMatrix(0, 4));
        writer.close();
        EXPECT_EQ(matFileVersion(path), version);
        EXPECT_EQ(readMatMatrices(path).size(), 3u);  // level 7.3 lists them by name
        const auto vars = readMatMatrices(path, {"a", "tall", "none"});
        ASSERT_EQ(vars[0].value.size(), 6u);
        ASSERT_EQ(vars[1].value.size(), 3u);
        // Bytes are compared because == would accept 0.0 for -0.0 and would reject a NaN that came
        // back correctly.
        EXPECT_EQ(std::memcmp(vars[0].value.data.data(), a.data.data(), 6 * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(vars[1].value.data.data(), tall.data.data(), 3 * sizeof(double)), 0);
        EXPECT_EQ(vars[2].value.rows, 0);
        EXPECT_EQ(vars[2].value.cols, 4);
        // The cell of names was passed over by the whole-file read above, but asking for it by
        // name is an error.
        EXPECT_EQ(caught([&] { readMatMatrices(path, {"names"}); }).problem(), MatProblem::WrongKind);
    }
}

TEST(MatWrite, AppendedBlocksOfRowsAtLevel73)
{
    TempDir dir;
    const std::string path = dir / "rows.mat";
    MatWriter writer(path, MatVersion::Level73);
    const double first[] = {1, 2, 10, 20};  // 2 x 2, column-major
    const double second[] = {3, 30};
    // Each block is column-major by itself, so the rows have to be merged column by column: {1, 2,
    // 10, 20} and {3, 30} become {1, 2, 3, 10, 20, 30}. Joining the blocks end to end would give
    // {1, 2, 10, 20, 3, 30}.
    writer.appendRows("y", 2, 2, first);
    writer.appendRows("y", 1, 2, second);
    writer.close();
    const auto vars = readMatMatrices(path, {"y"});
    EXPECT_EQ(vars[0].value.rows, 3);
    EXPECT_EQ(vars[0].value.data, (std::vector<double>{1, 2, 3, 10, 20, 30}));
}

TEST(MatWrite, RefusesANameThatIsNotAnIdentifier)
{
    TempDir dir;
    MatWriter writer(dir / "x.mat", MatVersion::Level5);
    // The refusal has to come from matrix() itself; close() is not called in this test.
    EXPECT_EQ(caught([&] { writer.matrix("a b", DenseMatrix(1, 1)); }).problem(), MatProblem::BadName);
}

TEST(MatPut, ReplacesOrAddsOneVariableAndCopiesEveryOtherExactly)
{
    TempDir dir;
    for (const char* file : {"kinds.mat", "plant_scipy_compressed.mat", "plant_scipy_v4.mat"}) {
        SCOPED_TRACE(file);
        const std::string path = dir / file;
        fs::copy_file(kData + "/" + file, path, fs::copy_options::overwrite_existing);
        const std::vector<std::string> before = dumpAll(path);
        // The target must already be in the file, so that the first put replaces a variable and
        // the second one, "added", is the only addition.
        const std::string target = std::string(file) == "kinds.mat" ? "good" : "B";
        const DenseMatrix replacement = matrix(1, 2, {7, 8});
        putMatMatrix(path, target, replacement);
        putMatMatrix(path, "added", matrix(1, 1, {9}));
        const std::vector<std::string> after = dumpAll(path);
        ASSERT_EQ(after.size(), before.size() + 1);
        for (std::size_t k = 0; k < before.size(); ++k) {
            // rfind with position 0 is a starts-with test. The space after the name keeps "B" from
            // matching a longer name that begins with B.
            if (before[k].rfind("<" + target + " ", 0) == 0) {
                EXPECT_EQ(readMatMatrices(path, {target})[0].value.data, replacement.data);
            } else {
                // Comparing at the same index also requires that the variables keep their order
                // when one of them is replaced.
                EXPECT_EQ(after[k], before[k]) << "variable " << k;
            }
        }
        EXPECT_EQ(readMatMatrices(path, {"added"})[0].value.data, std::vector<double>{9});
        EXPECT_EQ(matFileVersion(path),
                  std::string(file).find("v4") != std::string::npos ? MatVersion::Level4 : MatVersion::Level5);
    }
}

TEST(MatPut, ALevel73FileStaysLevel73AndANewFileIsMade)
{
    TempDir dir;
    const std::string path = dir / "p.mat";
    // The file does not exist yet, so the version given here decides its level. The two puts after
    // it give none and must keep 7.3.
    putMatMatrix(path, "P", matrix(1, 1, {1}), MatVersion::Level73);
    putMatMatrix(path, "Q", matrix(1, 1, {2}));
    putMatMatrix(path, "P", matrix(1, 1, {3}));
    EXPECT_EQ(matFileVersion(path), MatVersion::Level73);

    // A cell of char rows, as a run writes, comes through a replacement whole.
    const std::string run = dir / "run.mat";
    {
        MatWriter writer(run, MatVersion::Level73);
        writer.matrix("x", matrix(2, 1, {1, 2}));
        writer.strings("signals", {"x", "sub1:1"});
        writer.close();
    }
    const std::vector<std::string> before = dumpAll(run);
    putMatMatrix(run, "x", matrix(1, 1, {5}));
    const std::vector<std::string> after = dumpAll(run);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);  // signals, listed before x
    EXPECT_EQ(readMatMatrices(run, {"x"})[0].value.data, std::vector<double>{5});
    const auto vars = readMatMatrices(path);
    ASSERT_EQ(vars.size(), 2u);
    // P was written last but is listed first: at this level the variables come back by name.
    EXPECT_EQ(vars[0].name, "P");
    EXPECT_EQ(vars[0].value.data, std::vector<double>{3});
    EXPECT_EQ(vars[1].value.data, std::vector<double>{2});
}

TEST(MatPut, ACorruptFileIsLeftAlone)
{
    TempDir dir;
    const std::string path = dir / "cut.mat";
    // The first 700 bytes keep the whole header and end inside a variable, so the put finds the
    // damage while reading the existing content.
    const std::string bytes = readBytes(kData + "/plant_scipy.mat").substr(0, 700);
    writeBytes(path, bytes);
    EXPECT_EQ(caught([&] { putMatMatrix(path, "A", DenseMatrix(1, 1)); }).problem(), MatProblem::Corrupt);
    EXPECT_EQ(readBytes(path), bytes);
    // The cut file must be the only entry left, so a failed put may not leave a temporary file
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A character that is not allowed becomes an underscore, a name that does not start with a letter
// gets an "x" in front, and the result is cut to MATLAB's limit of 63 characters.
TEST(MatNames, MatlabVariableNames)
{
    EXPECT_EQ(matlabVariableName("x"), "x");
    EXPECT_EQ(matlabVariableName("sub1:1"), "sub1_1");
    EXPECT_EQ(matlabVariableName("_a"), "x_a");
    EXPECT_EQ(matlabVariableName("9"), "x9");
    EXPECT_EQ(matlabVariableName(std::string(70, 'a')).size(), 63u);
}

// A sparse variable as matio writes it: `stored` (row, value) pairs per column.
struct SparseColumns {
    std::size_t rows = 0;
    // The number of columns is the size of this vector, and an empty inner vector is a column of
    // zeros. Rows are zero-based and may be unsorted or repeated.
    std::vector<std::vector<std::pair<std::uint32_t, double>>> columns;
};

// Flattens the columns into compressed-column form: ir holds the row of each stored value, and
// column c owns the entries from jc[c] up to jc[c + 1]. Columns with 2, 0, 2 and 4 entries give jc
// = {0, 2, 2, 4, 8}.
void writeSparse(const std::string& path, mat_ft version, matio_compression compression, const char* name,
                 const SparseColumns& s, bool complexValues = false)
{
    std::vector<mat_uint32_t> ir, jc(1, 0);
    std::vector<double> re, im;
    for (const auto& column : s.columns) {
        for (const auto& [r, v] : column) {
            ir.push_back(r);
            re.push_back(v);
            im.push_back(1.0);
        }
        jc.push_back(static_cast<mat_uint32_t>(ir.size()));
    }
    // The pointers are taken only after the loop, because a push_back could move the vectors'
    // storage.
    mat_complex_split_t split{re.data(), im.data()};
    mat_sparse_t sparse{};
    sparse.nzmax = static_cast<mat_uint32_t>(ir.size());
    sparse.ir = ir.data();
    sparse.nir = static_cast<mat_uint32_t>(ir.size());
    sparse.jc = jc.data();
    sparse.njc = static_cast<mat_uint32_t>(jc.size());
    sparse.ndata = static_cast<mat_uint32_t>(re.size());
    sparse.data = complexValues ? static_cast<void*>(&split) : static_cast<void*>(re.data());
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
    // A fatal ASSERT returns from this helper only, not from the calling test, and it needs a
    // function that returns void.
    ASSERT_NE(mat, nullptr);
    std::size_t dims[2] = {s.rows, s.columns.size()};
    // MAT_F_DONT_COPY_DATA leaves the arrays with this function: they must live until the write is
    // done, and Mat_VarFree does not free them.
    matvar_t* var = Mat_VarCreate(name, MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sparse,
                                  complexValues ? MAT_F_COMPLEX | MAT_F_DONT_COPY_DATA : MAT_F_DONT_COPY_DATA);
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(Mat_VarWrite(mat, var, compression), 0);
    Mat_VarFree(var);
    Mat_Close(mat);
}

bool sameBits(const Elements& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size() * sizeof(double)) == 0;
}

TEST(MatRead, SparseVariablesReadAsTheirDenseMatrices)
{
    TempDir dir;
    // Rows in any order, one stored twice (summed in file order), a stored -0.0,
    // an empty column; the large one spans more than one 64 MiB piece of zeros.
    SparseColumns small;
    small.rows = 4;
    small.columns = {
        {{3, 1.5}, {0, -2.0}}, {}, {{1, -0.0}, {2, 0.25}}, {{2, 1e300}, {2, 1e300}, {0, 7.0}, {2, -1e300}}};
    // Element 9, row 1 of column 2, must stay -0.0. Adding the stored value to a cell already set
    // to 0.0 would give +0.0, so a first value has to be stored as it is and only repeats are
    // added.
    const std::vector<double> smallDense = {
        -2.0, 0, 0, 1.5, 0, 0, 0, 0, 0, -0.0, 0.25, 0, 7.0, 0, (1e300 + 1e300) - 1e300, 0};
    SparseColumns large;
    large.rows = 3000;
    large.columns.resize(3000);
    // 64 MiB is 8388608 doubles, and the 9000000 elements of the matrix go past that. Values sit
    // at the first and last element and on both sides of the boundary, where an error between
    // pieces would show.
    const std::size_t piece = (std::size_t{64} << 20) / sizeof(double);
    std::vector<std::pair<std::size_t, double>> at = {{0, 1.0}, {piece - 1, 2.0}, {piece, 3.0}, {3000 * 3000 - 1, 4.0}};
    // Turns a flat column-major index into column and row: 8388607 is row 607 of column 2796.
    for (const auto& [k, v] : at) large.columns[k / 3000].push_back({static_cast<std::uint32_t>(k % 3000), v});
    const struct {
        const char* name;
        mat_ft version;
        matio_compression compression;
    } levels[] = {{"level 5", MAT_FT_MAT5, MAT_COMPRESSION_NONE},
                  {"level 5 compressed", MAT_FT_MAT5, MAT_COMPRESSION_ZLIB},
                  {"level 7.3", MAT_FT_MAT73, MAT_COMPRESSION_NONE}};
    for (const auto& level : levels) {
        SCOPED_TRACE(level.name);
        writeSparse(dir / "small.mat", level.version, level.compression, "S", small);
        const auto vars = readMatMatrices(dir / "small.mat", {"S"});
        ASSERT_EQ(vars.size(), 1u);
        EXPECT_EQ(vars[0].value.rows, 4);
        EXPECT_EQ(vars[0].value.cols, 4);
        EXPECT_TRUE(sameBits(vars[0].value.data, smallDense));
    }
    writeSparse(dir / "large.mat", MAT_FT_MAT5, MAT_COMPRESSION_NONE, "L", large);
    const auto vars = readMatMatrices(dir / "large.mat");
    ASSERT_EQ(vars.size(), 1u);
    const Elements& x = vars[0].value.data;
    ASSERT_EQ(x.size(), 3000u * 3000u);
    double sum = 0.0;
    for (double v : x) sum += v;
    // Together with the four values checked below, a total of 1 + 2 + 3 + 4 = 10 shows that the
    // other elements add nothing.
    EXPECT_EQ(sum, 10.0);
    for (const auto& [k, v] : at) EXPECT_EQ(x[k], v) << k;
}

TEST(MatRead, BadSparseVariablesAreNamed)
{
    TempDir dir;
    SparseColumns outside;
    outside.rows = 2;
    // With 2 rows the valid indexes are 0 and 1, so row 2 in the second column is the first one
    // outside.
    outside.columns = {{{0, 1.0}}, {{2, 1.0}}};
    writeSparse(dir / "outside.mat", MAT_FT_MAT5, MAT_COMPRESSION_NONE, "S", outside);
    MatError e = caught([&] { readMatMatrices(dir / "outside.mat", {"S"}); });
    EXPECT_EQ(e.problem(), MatProblem::Corrupt);
    EXPECT_NE(std::string(e.what()).find("variable 'S': truncated or corrupt (sparse row index)"), std::string::npos)
        << e.what();

    SparseColumns one;
    one.rows = 1;
    one.columns = {{{0, 1.0}}};
    writeSparse(dir / "complex.mat", MAT_FT_MAT5, MAT_COMPRESSION_NONE, "C", one, true);
    e = caught([&] { readMatMatrices(dir / "complex.mat", {"C"}); });
    EXPECT_EQ(e.problem(), MatProblem::WrongKind);
    EXPECT_NE(std::string(e.what()).find("variable 'C': complex; only real double 2-D matrices are read"),
              std::string::npos)
        << e.what();
    // Asked for by name, the complex variable is an error; a whole-file read skips it and returns
    // an empty list.
    EXPECT_TRUE(readMatMatrices(dir / "complex.mat").empty());
}

}  // namespace
}  // namespace blocksim
