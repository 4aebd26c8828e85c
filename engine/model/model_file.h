// The model file (YAML, so JSON too) read into plain data. The engine calls loadModelFile
// (or parseModel for text it already holds), then loads S-functions, sizes them and checks
// what can only be checked after sizing: S-function output port ranges and widths.
//
// Every value in the result is already evaluated: workspace names are resolved, matrix
// literals parsed, signal CSV files read. Every failure is a ModelError (engine/base/errors.h)
// with one line. Fields are named as
// in the file: "stop_time", "workspace.A", "parameters[3]", "inputs[1]", "mux[0]",
// "signal.file", "log[2]" (indices zero-based); "blocks[4]" stands for a block whose name
// is missing or bad.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/files.h"
#include "engine/base/dense_matrix.h"
#include "engine/base/element_budget.h"
#include "engine/model/model_value.h"
#include "engine/base/names.h"
#include "engine/model/yaml_tree.h"

namespace blocksim {

// "name" (output port 0 of block `name`) or "name:k" (its port k, zero-based).
struct SignalRef {
    std::string text;  // as written; the run command's CSV header uses it unless `name` is set
    std::string name;  // log entries only: the name given ({ref: R, name: N}), else empty
    std::string block;
    int port = 0;
    SourceLocation where;
};

enum class BlockKind { SFunction, Constant, Signal, Mux, Gain };

// The field that selects the kind in a model file: "sfunction", "constant", "signal", "mux",
// "gain".
const char* blockKindName(BlockKind kind);

// Where a signal block's matrix came from when it was read from a CSV file.
struct SignalFile {
    std::string path;                  // as opened: relative paths joined to the model's folder
    std::vector<std::string> columns;  // header cells read, in matrix column order
    FileId id;                         // the file that was read
};

struct ModelBlock {
    std::string name;
    BlockKind kind = BlockKind::Constant;
    SourceLocation where;  // the block's map

    // SFunction. Output port ranges of these blocks are not checked here.
    std::string sfunction;  // a plain identifier, never a path
    SourceLocation sfunctionWhere;
    std::vector<ModelValue> parameters;
    std::vector<SourceLocation> parameterWhere;  // one per parameter
    std::vector<std::string> parameterText;      // one per parameter: as written, shortened (for messages)
    std::vector<SignalRef> inputs;               // one per input port, in port order

    // Constant: its value, output every hit. Signal: row k is output at the k-th hit
    // (at least one row); the engine holds the last row once they run out.
    ModelValue value;  // Gain: its matrix G, y = G u
    SourceLocation valueWhere;
    bool reverse = false;     // Signal: play rows last to first
    std::int64_t offset = 0;  // Signal: start this many rows later in playing order
    SignalFile signalFile;    // Signal read from CSV; path empty for an inline matrix

    std::vector<SignalRef> mux;  // Mux: concatenated in order
    SignalRef input;             // Gain: the signal u
};

struct Model {
    std::string file;  // as given, for messages
    std::int64_t startTime = 0;
    std::int64_t stopTime = 0;       // >= startTime, both within +-2^53
    std::vector<ModelBlock> blocks;  // file order, names unique
    // false: no `log` field, the engine picks the default. true with an empty list: the
    // file asked for the time column only.
    bool hasLog = false;
    std::vector<SignalRef> log;
    std::map<std::string, ModelValue> workspace;
    // Elements the parsed values and references took from the element budget; the
    // engine goes on counting from here.
    std::uint64_t elementsUsed = 0;
    // Every file read for the model (the model file first, then signal files, ...):
    // the run refuses to write its output over any of them. A loader of another
    // kind of input file appends the FileId of each file it reads.
    std::vector<FileId> inputFiles;
};

// Reads and parses the file at `path`; CSV signal paths are relative to its folder.
// Throws ModelError (including "FILE: cannot read model file: REASON").
// At most `maxElements` elements (element_budget.h) are taken by values and references.
Model loadModelFile(const std::string& path, std::int64_t maxElements = kDefaultMaxElements);

// Workspace entries that replace the model's entries of the same names for one run
// (run --workspace-file): a file with the model file's `workspace` field alone.
struct WorkspaceFile {
    struct Entry {
        std::string name;
        ModelValue value;      // shared with the model it overrides, not copied
        SourceLocation where;  // in `file`
    };
    std::string file;            // as given, for messages
    std::vector<Entry> entries;  // file order
};

// Reads a workspace file; its values may name entries above them in the same file.
// Throws ModelError naming `path`.
WorkspaceFile loadWorkspaceFile(const std::string& path);

// loadModelFile, where each entry of `overrides` replaces the model's entry of that
// name as the model defines it (entries below it and every use see the new value).
// An entry the model lacks is a ModelError naming the workspace file.
Model loadModelFile(const std::string& path, const WorkspaceFile& overrides,
                    std::int64_t maxElements = kDefaultMaxElements);

// Parses model text. `fileForMessages` prefixes every error; relative CSV signal paths
// are joined to `baseDir` (empty: the current directory). Throws ModelError.
Model parseModel(const std::string& text, const std::string& fileForMessages, const std::string& baseDir,
                 std::int64_t maxElements = kDefaultMaxElements);

// parseModel for a model already read into a tree (yaml_reading.h), such as one a front
// end assembles from nodes of its own file. The tree must live until the call returns.
Model parseModelTree(const YamlNode& root, const std::string& fileForMessages, const std::string& baseDir,
                     std::int64_t maxElements = kDefaultMaxElements);

// parseModel, with `overrides` applied as loadModelFile applies them (for front ends
// that hold the model's text and the workspace's values in memory).
Model parseModel(const std::string& text, const std::string& fileForMessages, const std::string& baseDir,
                 const WorkspaceFile& overrides, std::int64_t maxElements = kDefaultMaxElements);

// Only workspace entries `names` of the model file at `path` (or of model text, MAT
// paths relative to `baseDir`), and the entries above them that they use, evaluated
// exactly as loadModelFile evaluates them; nothing else of the file is checked or read
// (no blocks, no signal files, no MAT source that cannot hold a name needed). A name the
// workspace lacks is simply absent from the result. Throws ModelError like loadModelFile
// for unreadable files, bad YAML and a bad value of an entry it evaluates.
std::map<std::string, DenseMatrix> loadWorkspaceEntries(const std::string& path, const std::vector<std::string>& names);
std::map<std::string, DenseMatrix> parseWorkspaceEntries(const std::string& text, const std::string& fileForMessages,
                                                         const std::string& baseDir,
                                                         const std::vector<std::string>& names);

// The block named `name`, or nullptr.
const ModelBlock* findBlock(const Model& model, std::string_view name);

}  // namespace blocksim
