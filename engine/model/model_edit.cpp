/*
 * Stores one matrix in the workspace section of a YAML model file, working on lines of text so
 * that comments and layout survive. writeWorkspaceEntry checks the target, reads it, has
 * editWorkspaceEntry produce the new text, parses that text in memory and replaces the file only
 * if the matrix reads back bit for bit. The line helpers know just enough YAML to find keys,
 * comments and the end of a value. The parse afterwards is what catches an edit that landed
 * wrongly.
 */
#include "engine/model/model_edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/files.h"
#include "engine/model/matrix_format.h"
#include "engine/base/message_text.h"
#include "engine/model/model_file.h"

namespace blocksim {
namespace {

// Joining text and eol of all lines in order gives back the original bytes, which keeps untouched
// lines identical after an edit.
struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\n", "\r\n" or "" for a last line without one
};

// "a\r\nb" gives "a" with "\r\n" and "b" with an empty eol. A final line end adds no extra empty
// line, and empty input gives no lines.
std::vector<Line> splitLines(const std::string& bytes)
{
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t nl = bytes.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back({bytes.substr(start), ""});
            break;
        }
        std::size_t end = nl;
        // The test against start matters for an empty line, where end - 1 would fall before the
        // line.
        if (end > start && bytes[end - 1] == '\r') --end;
        lines.push_back({bytes.substr(start, end - start), bytes.substr(end, nl + 1 - end)});
        start = nl + 1;
    }
    return lines;
}

// Counts spaces only, since YAML does not allow tabs as indentation. A line of nothing but spaces
// returns its full length.
std::size_t indentOf(const std::string& s)
{
    std::size_t k = 0;
    while (k < s.size() && s[k] == ' ') ++k;
    return k;
}

bool isBlank(const std::string& s)
{
    return s.find_first_not_of(" \t") == std::string::npos;
}

bool isComment(const std::string& s)
{
    const std::size_t k = s.find_first_not_of(" \t");
    return k != std::string::npos && s[k] == '#';
}

// Document markers such as "---" count as content too. A line that passes has a character at its
// indent, so callers may index there.
bool isContent(const std::string& s)
{
    return !isBlank(s) && !isComment(s);
}

// The key of the mapping entry that line `s` starts (after its indentation), plain
// or quoted, and the position just after its ':'; nothing when it starts none.
struct KeyLine {
    std::string key;
    // Equals the line length when nothing follows the colon; substr from there gives an empty
    // string.
    std::size_t afterColon = 0;
};

// "  gain: 3" gives the key "gain" and position 7. "a:b" starts no entry, because the colon must
// be followed by a blank or the end of the line.
std::optional<KeyLine> keyLine(const std::string& s)
{
    const std::size_t in = indentOf(s);
    if (in == s.size()) return std::nullopt;
    std::size_t k = in;
    std::string key;
    if (s[k] == '"' || s[k] == '\'') {
        const std::size_t close = s.find(s[k], k + 1);
        if (close == std::string::npos) return std::nullopt;
        key = s.substr(k + 1, close - k - 1);
        k = close + 1;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        if (k == s.size() || s[k] != ':') return std::nullopt;
    } else {
        for (; k < s.size(); ++k) {
            if (s[k] == ':' && (k + 1 == s.size() || s[k + 1] == ' ' || s[k + 1] == '\t')) break;
            if (s[k] == '#' && k > in && s[k - 1] == ' ') return std::nullopt;
        }
        if (k == s.size()) return std::nullopt;
        key = s.substr(in, k - in);
        // Drops blanks before the colon, so "gain : 3" also gives "gain".
        key.erase(key.find_last_not_of(" \t") + 1);
    }
    // Matters for quoted keys; the loop for plain keys has already checked what follows the colon.
    if (k + 1 < s.size() && s[k + 1] != ' ' && s[k + 1] != '\t') return std::nullopt;
    return KeyLine{key, k + 1};
}

// The value text after a key (comment stripped, trimmed) and the comment, if any.
struct AfterKey {
    std::string value;
    std::string comment;
};

// For ' "a # b" # note' the value is '"a # b"' and the comment '# note', because a '#' inside
// quotes is text.
AfterKey splitComment(const std::string& rest)
{
    char quote = 0;
    std::size_t cut = rest.size();
    for (std::size_t k = 0; k < rest.size(); ++k) {
        const char ch = rest[k];
        // A backslash in double quotes hides the next character, so an escaped quote does not end
        // the string.
        if (quote == '"' && ch == '\\') {
            ++k;
        } else if (quote != 0) {
            if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '#' && (k == 0 || rest[k - 1] == ' ' || rest[k - 1] == '\t')) {
            cut = k;
            break;
        }
    }
    AfterKey out;
    out.comment = rest.substr(cut);
    const std::string value = rest.substr(0, cut);
    const std::size_t b = value.find_first_not_of(" \t");
    if (b != std::string::npos) out.value = value.substr(b, value.find_last_not_of(" \t") + 1 - b);
    return out;
}

// Index of the last line of the value that starts on key line `at` (indent
// `indent`); blank and comment lines after it are not part of it.
std::size_t valueEnd(const std::vector<Line>& lines, std::size_t at, std::size_t afterColon, std::size_t indent,
                     std::size_t limit)
{
    const std::string value = splitComment(lines[at].text.substr(afterColon)).value;
    // Under '|' or '>' each deeper line is text, even one that starts with '#', so comments are
    // not looked for there.
    const bool blockScalar = !value.empty() && (value[0] == '|' || value[0] == '>');
    std::size_t last = at;
    for (std::size_t j = at + 1; j < limit; ++j) {
        const std::string& s = lines[j].text;
        if (isBlank(s)) continue;
        const std::size_t in = indentOf(s);
        if (blockScalar) {
            if (in <= indent) break;
            last = j;
            continue;
        }
        // A deeper comment is passed over without moving last. It counts as part of the value only
        // if more of the value follows, so trailing comments survive a replacement.
        if (isComment(s)) {
            if (in <= indent) break;
            continue;
        }
        // A block sequence may sit at its key's own indentation.
        const bool sequenceItem =
            value.empty() && in == indent && s[in] == '-' && (in + 1 == s.size() || s[in + 1] == ' ');
        if (in > indent || sequenceItem) {
            last = j;
            continue;
        }
        break;
    }
    return last;
}

}  // namespace

std::string editWorkspaceEntry(const std::string& path, const std::string& bytes, const std::string& name,
                               const std::string& literal)
{
    // Counted before the per-line table is built: a file of empty lines must not cost 64 bytes a line.
    if (static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) > kMaxEditLines) {
        throw InputError("cannot write into " + quotedForMessage(path) + ": it has more than " +
                         std::to_string(kMaxEditLines) + " lines");
    }
    std::vector<Line> lines = splitLines(bytes);
    // New lines take the first line end found in the file, so a file with "\r\n" stays uniform.
    std::string eol = "\n";
    for (const Line& l : lines) {
        if (!l.eol.empty()) {
            eol = l.eol;
            break;
        }
    }
    // Only the first content line is examined: an opening brace or bracket there means there are
    // no block-style lines to edit.
    for (const Line& l : lines) {
        if (!isContent(l.text)) continue;
        const std::string t = l.text.substr(indentOf(l.text));
        if (t[0] == '{' || t[0] == '[') {
            throw InputError("cannot write into " + quotedForMessage(path) +
                             ": it is written in flow style (JSON); --write edits block-style YAML only");
        }
        break;
    }
    // The quotes keep YAML from reading "[1 2; 3 4]" as a list of its own. The literal goes in
    // unescaped, so it must contain no double quote or backslash.
    const std::string valueLine = "\"" + literal + "\"";

    // lines.size() stands for "not found". Only an unindented key counts, so a nested "workspace"
    // is ignored.
    std::size_t ws = lines.size();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& s = lines[k].text;
        const auto key = isContent(s) && indentOf(s) == 0 ? keyLine(s) : std::nullopt;
        if (key && key->key == "workspace") {
            ws = k;
            break;
        }
    }
    if (ws == lines.size()) {
        // Without this a last line lacking its line end would run together with "workspace:".
        if (!lines.empty() && lines.back().eol.empty()) lines.back().eol = eol;
        lines.push_back({"workspace:", eol});
        lines.push_back({"  " + name + ": " + valueLine, eol});
    } else {
        if (!splitComment(lines[ws].text.substr(keyLine(lines[ws].text)->afterColon)).value.empty()) {
            throw InputError("cannot write into " + quotedForMessage(path) +
                             ": its workspace is written on one line; put each entry on a line of its own");
        }
        // The section runs up to the next unindented content line; blank lines and comments do not
        // end it, even at column 0.
        std::size_t end = ws + 1;
        while (end < lines.size() && !(isContent(lines[end].text) && indentOf(lines[end].text) == 0)) ++end;
        std::size_t indent = 0;
        std::size_t insertAt = ws + 1;
        bool replaced = false;
        for (std::size_t k = ws + 1; k < end; ++k) {
            const std::string& s = lines[k].text;
            if (!isContent(s)) continue;
            const std::size_t in = indentOf(s);
            // The first entry sets the indent for the section. Names are matched only at that
            // indent, so a deeper key of the same name is not taken for the entry.
            if (indent == 0) indent = in;
            const auto key = keyLine(s);
            const std::size_t last = valueEnd(lines, k, key ? key->afterColon : s.size(), in, end);
            if (key && key->key == name && in == indent) {
                const std::string comment = splitComment(s.substr(key->afterColon)).comment;
                // Key, spacing before the colon and comment are kept: '  K: 3 # note' becomes '
                // K: "[1 2]" # note'. Further lines of the old value are then erased, none if it
                // fitted on one line.
                lines[k].text = s.substr(0, key->afterColon) + " " + valueLine + (comment.empty() ? "" : " " + comment);
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(k + 1),
                            lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
                replaced = true;
                break;
            }
            // Jumps from entry to entry. insertAt ends up just past the last value, so a new entry
            // goes before any comments that close the section.
            insertAt = last + 1;
            k = last;
        }
        if (!replaced) {
            if (lines[insertAt - 1].eol.empty()) lines[insertAt - 1].eol = eol;
            // A section without entries gets two spaces, and the entry goes directly below its
            // header.
            const std::string pad(indent == 0 ? 2 : indent, ' ');
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                         Line{pad + name + ": " + valueLine, eol});
        }
    }
    std::string out;
    for (const Line& l : lines) out += l.text + l.eol;
    return out;
}

namespace {

std::string readModelBytes(const std::string& path)
{
    std::string bytes;
    std::string error;
    if (!readWholeFile(path, bytes, error)) {
        throw InputError("cannot read model file " + quotedForMessage(path) + ": " + error);
    }
    return bytes;
}

// Compares bytes rather than numbers: 0 and -0 differ, while a NaN matches the same NaN, which ==
// would deny. Empty data skips memcmp, as its pointers may be null.
bool sameBits(const DenseMatrix& a, const DenseMatrix& b)
{
    return a.rows == b.rows && a.cols == b.cols &&
           (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0);
}

// Recognises the case by the system's error text inside the message, so it depends on the loader
// putting that text there under the field "signal.file".
bool isMissingSignalFile(const ModelError& e)
{
    return e.field() == "signal.file" && e.message().find(std::strerror(ENOENT)) != std::string::npos;
}

}  // namespace

// Faults found before the final replaceFile leave the file as it was, so checks belong ahead of
// that call. Messages name path as the caller gave it, while reading and writing use the resolved
// target.
void writeWorkspaceEntry(const std::string& path, const std::string& name, const DenseMatrix& value)
{
    // Write through a symbolic link to the file it names rather than replacing the link.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        throw InputError("cannot read model file " + quotedForMessage(path) + ": " + std::strerror(errno));
    }
    const std::string target = resolved;
    // realpath allocated this buffer, so it is released with free once copied.
    std::free(resolved);
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw InputError("cannot write into " + quotedForMessage(path) + ": not a regular file");
    }
    // Renaming over it would replace a file its owner made read-only.
    if (access(target.c_str(), W_OK) != 0) {
        throw InputError("cannot write into " + quotedForMessage(path) + ": " + std::strerror(errno));
    }
    // access can succeed for a superuser even when no write bit is set, so the mode bits are
    // tested as well.
    if ((st.st_mode & 0222) == 0) {
        throw InputError("cannot write into " + quotedForMessage(path) + ": the file is read-only");
    }
    const std::string original = readModelBytes(target);
    const std::string edited = editWorkspaceEntry(path, original, name, formatMatrixLiteral(value));

    // Loaded from memory as the loader would load the file, before the file is touched.
    std::string problem;
    // The edit can push a file over the size limit, so the new text is measured, not the old.
    if (edited.size() > kMaxInputFileBytes) {
        problem = formatModelError(path, {}, "", "", "cannot read model file: larger than 1 GiB");
    } else {
        // Taken from path and not from target: for a symbolic link this is the directory of the
        // link.
        const std::string dir = std::filesystem::path(path).parent_path().string();
        try {
            std::optional<DenseMatrix> back;
            try {
                const Model model = parseModel(edited, path, dir);
                const auto found = model.workspace.find(name);
                if (found != model.workspace.end()) back = *found->second;
            } catch (const ModelError& e) {
                // A second-pass model whose signal file is still to be made need only read
                // the entry back; any other fault keeps the file as it is.
                if (!isMissingSignalFile(e)) throw;
                // A fault thrown here, like the one rethrown above, reaches the outer handler and
                // becomes the reason for refusing.
                const auto entries = parseWorkspaceEntries(edited, path, dir, {name});
                const auto found = entries.find(name);
                if (found != entries.end()) back = found->second;
            }
            // back is empty when the parsed model has no such entry, which is refused just like a
            // changed value.
            if (!back || !sameBits(*back, value)) {
                problem = "workspace entry " + quotedForMessage(name) + " did not read back as written";
            }
        } catch (const ModelError& e) {
            problem = e.what();
        }
    }
    if (!problem.empty()) {
        throw InputError(quotedForMessage(path) +
                         " left unchanged: with the entry written it would not load: " + problem);
    }
    // Writing to target keeps a symbolic link in place, and the mode read at the start is passed
    // along for the new file.
    replaceFile(target, edited, st.st_mode);
}

}  // namespace blocksim
