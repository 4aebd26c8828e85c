/*
 * Measures a model's data against the hits it will run and reports mismatches. seriesCoverage
 * works out how many samples one block's P spans, and seriesCoverageFaults compares that with the
 * stop time block by block. checkSeriesCoverage throws the first of those faults, while
 * seriesCoverageWarnings formats them all as text. reversedSignalWarnings is separate and compares
 * row counts only.
 */
#include "engine/run_checks.h"

#include <cmath>

#include "engine/base/message_text.h"

namespace blocksim {
namespace {

// Zero-based positions in a block's parameter list. index is the largest in both entries below, so
// the one size check against it covers p and n too; a new entry must keep that.
struct SeriesParameters {
    const char* sfunction;
    std::size_t p, n, index;
};

// Where each time-varying block keeps P, its state partition N and its subsystem index.
constexpr SeriesParameters kSeriesBlocks[] = {
    {"stateblockTv", 2, 5, 7},
    {"adjblockTv", 2, 7, 9},
};

}  // namespace

std::optional<SeriesCoverage> seriesCoverage(const ModelBlock& block)
{
    if (block.kind != BlockKind::SFunction) return std::nullopt;
    const SeriesParameters* series = nullptr;
    for (const SeriesParameters& s : kSeriesBlocks) {
        if (block.sfunction == s.sfunction) series = &s;
    }
    if (series == nullptr || block.parameters.size() <= series->index) return std::nullopt;
    const DenseMatrix& p = block.parameters[series->p];
    const DenseMatrix& n = block.parameters[series->n];
    const DenseMatrix& index = block.parameters[series->index];
    if (index.size() != 1 || !std::isfinite(index.data[0])) return std::nullopt;
    const double i = std::trunc(index.data[0]);
    // The index counts from 1, so an n of three entries accepts 1 to 3 and an empty n accepts
    // nothing.
    if (i < 1 || i > static_cast<double>(n.size())) return std::nullopt;
    const double ni = std::trunc(n.data[static_cast<std::size_t>(i) - 1]);
    // trunc passes NaN and infinity through, so the entry is tested before the cast to an integer.
    if (!std::isfinite(ni) || ni < 0 || ni > 2147483647.0) return std::nullopt;

    SeriesCoverage c;
    c.rows = p.rows;
    c.columns = p.cols;
    c.subsystemStates = static_cast<std::int64_t>(ni);
    // Without this test a P too narrow for one block would still count: 1 column with N_i = 2
    // gives (1 - 2) / 2 + 1 = 1, because integer division rounds toward zero. With 8 columns the
    // result is 4, the last block taking columns 6 and 7.
    if (c.rows >= c.subsystemStates && c.columns >= c.subsystemStates) {
        c.samples = (c.columns - c.subsystemStates) / 2 + 1;
    }
    return c;
}

std::vector<ModelError> seriesCoverageFaults(const Model& model)
{
    std::vector<ModelError> faults;
    for (const ModelBlock& b : model.blocks) {
        const std::optional<SeriesCoverage> c = seriesCoverage(b);
        // Samples count from t = 0, so 4 samples serve a stop time of 3 but not of 4.
        if (!c || model.stopTime < c->samples) continue;
        const SourceLocation at = b.parameterWhere.size() > 2 ? b.parameterWhere[2] : b.where;
        const std::string field = "parameters[2]";
        // More columns cannot make up for missing rows, so this fault is reported alone.
        if (c->rows < c->subsystemStates) {
            faults.emplace_back(model.file, at, b.name, field,
                                "P has " + countOf(c->rows, "row", "rows") +
                                    ", but the subsystem's Riccati blocks are " + std::to_string(c->subsystemStates) +
                                    "x" + std::to_string(c->subsystemStates) +
                                    " (N_i = " + std::to_string(c->subsystemStates) + ")");
            continue;
        }
        // The last block starts at column 2 * stopTime: a stop time of 4 with N_i = 2 needs 10
        // columns.
        const std::int64_t needed = 2 * model.stopTime + c->subsystemStates;
        std::string covers =
            c->samples == 0   ? "no sample"
            : c->samples == 1 ? "1 sample (t = 0)"
                              : std::to_string(c->samples) + " samples (t = 0.." + std::to_string(c->samples - 1) + ")";
        faults.emplace_back(model.file, at, b.name, field,
                            "P has " + countOf(c->columns, "column", "columns") + ", which cover " + covers +
                                " at two columns per sample, but the last hit is t = " +
                                std::to_string(model.stopTime) + ": it needs " + std::to_string(needed) + " columns");
    }
    return faults;
}

void checkSeriesCoverage(const Model& model)
{
    const std::vector<ModelError> faults = seriesCoverageFaults(model);
    if (!faults.empty()) throw faults.front();
}

std::vector<std::string> seriesCoverageWarnings(const Model& model)
{
    std::vector<std::string> lines;
    for (const ModelError& e : seriesCoverageFaults(model)) lines.push_back(std::string("warning: ") + e.what());
    return lines;
}

std::vector<std::string> reversedSignalWarnings(const Model& model)
{
    std::vector<std::string> lines;
    // Both ends are hits, so 0 to 7 makes 8. Ten rows with an offset of 2 fit that run: the first
    // hit takes row 7 and the last takes row 0.
    const std::int64_t hits = model.stopTime - model.startTime + 1;
    for (const ModelBlock& b : model.blocks) {
        // With an offset n, hit k gets row R-1-(k+n): the rows left after the offset must match.
        const std::int64_t rows = b.value->rows;
        if (b.kind != BlockKind::Signal || !b.reverse || rows - b.offset == hits) continue;
        const std::string offset = b.offset == 0 ? ""
                                                 : ", " + std::to_string(rows - b.offset) + " after its offset of " +
                                                       std::to_string(b.offset) + ",";
        lines.push_back("warning: " +
                        formatModelError(model.file, b.valueWhere, b.name, "signal",
                                         "reversed signal has " + countOf(rows, "row", "rows") + offset +
                                             " but the run has " + countOf(hits, "hit", "hits") +
                                             ": its last row goes to the first hit, so it lines up with the run "
                                             "only when the two are equal"));
    }
    return lines;
}

}  // namespace blocksim
