/*
 * Settles path, format and MAT version in that order, because the default format depends on the
 * path and the later checks depend on the format.
 */
#include "cli/run_output.h"

namespace blocksim::cli {

RunOutput chooseRunOutput(const ParsedArgs& parsed)
{
    RunOutput out;
    out.path = parsed.last("--output");
    const bool toStdout = !out.path || *out.path == "-";
    if (auto format = parsed.last("--format")) {
        if (*format != "csv" && *format != "mat") {
            throw UsageError("option '--format': expected csv or mat, got '" + *format + "'");
        }
        out.mat = *format == "mat";
    } else {
        // The path is read only when there is one: run.mat gives MAT, while no path or "-" gives
        // CSV.
        out.mat = !toStdout && hasMatExtension(*out.path);
    }
    if (auto version = parsed.last("--mat-version")) {
        if (*version == "5") {
            out.version = MatVersion::Level5;
        } else if (*version == "7.3") {
            out.version = MatVersion::Level73;
        } else {
            throw UsageError("option '--mat-version': expected 5 or 7.3, got '" + *version + "'");
        }
        if (!out.mat)
            throw UsageError("option '--mat-version' applies to MAT output only (-o FILE.mat or --format mat)");
    }
    // Comes after both ways of choosing MAT, so it also catches --format mat without a path.
    if (out.mat && toStdout) throw UsageError("MAT output needs a file: give -o FILE.mat");
    return out;
}

}  // namespace blocksim::cli
