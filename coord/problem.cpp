/*
 * Turns the YAML text of a coordination problem into a checked Problem, with its local Riccati
 * matrices already solved for. The fields are first collected with their positions, then their
 * matrices are evaluated in one go by the model parser, and the checks and solves work on those
 * results. Each step relies on what earlier ones stored in the shared Problem: the partition gives
 * the block offsets, the pair and horizon give the memory estimate, and all of them feed the
 * Riccati step. A failed check ends the reading with a ModelError that names the field and its
 * place in the file.
 */
#include "coord/problem.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "coord/dense.h"
#include "engine/base/files.h"
#include "engine/base/element_budget.h"
#include "engine/base/message_text.h"
#include "engine/model/yaml_reading.h"
#include "engine/base/number_text.h"
#include "riccati/riccati.h"

namespace blocksim::coord {

// P_d(k): the subsystems' own Riccati blocks placed on the diagonal at their state offsets. The
// stationary pair has one block per subsystem and ignores k; the time-varying pair picks entry k
// of each series, so there k must be a valid index into it.
DenseMatrix Problem::blockDiagonalP(int k) const
{
    DenseMatrix P(n(), n());
    for (int i = 0; i < subsystems(); ++i) {
        const DenseMatrix& Pi = pair == Pair::Stationary
                                    ? localP[static_cast<std::size_t>(i)]
                                    : series[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
        setBlock(P, stateOffset[static_cast<std::size_t>(i)], stateOffset[static_cast<std::size_t>(i)], Pi);
    }
    return P;
}

namespace {

// Bounds K before it is cast to int, so K + 1 cannot overflow an int either.
constexpr int kMaxHorizon = 1000000;

std::string numberText(double v)
{
    return roundedNumberText(v, 3);
}

// Subsystems are counted from 0 in the code and from 1 in messages: i = 0 gives "subsystem 1".
std::string subsystemName(int i)
{
    return "subsystem " + std::to_string(i + 1);
}

// One field of the file: where it is, for messages.
struct Field {
    // The full dotted name, such as "weights.Q"; find compares against this form, so nested fields
    // are looked up with their prefix.
    std::string name;
    YamlNode node;
    // Position of the value, not of its key; for an optional field left out it is the position of
    // the enclosing map.
    SourceLocation at;
};

// Reads one problem and then is spent: read moves problem_ out at its end. The methods pass their
// results on through the members rather than by return values, so the order in read is part of the
// contract.
class ProblemReader {
public:
    ProblemReader(std::string file, std::string baseDir) : file_(std::move(file)), baseDir_(std::move(baseDir))
    {
        problem_.file = file_;
    }

    Problem read(const std::string& text)
    {
        // Kept in a member because the nodes stored in top_, values_, workspace_ and disturbance_
        // refer to it until the last check has run.
        document_ = readYamlText(text, file_, YamlDocuments::First);
        const YamlNode root = document_.root();
        if (!root.IsMap()) fail(locationOf(root), "", "expected a map with 'system', 'weights', 'horizon' and 'x0'");
        rootAt_ = locationOf(root);
        readTop(root);
        // Comes before every check, since value(k) indexes evaluated_, which is filled here.
        evaluateValues();
        // Sets N, M and the offsets; the later shape checks and all block extraction depend on
        // them.
        checkSystem();
        checkWeights();
        // The pair must be known before the next step, because the element budget counts the
        // Riccati series for the time-varying pair only.
        readChoices();
        checkHorizonAndSignals();
        solveRiccati();
        return std::move(problem_);
    }

private:
    std::string file_;
    std::string baseDir_;
    Problem problem_;
    // Where errors go that belong to no single field, such as a missing top-level field.
    SourceLocation rootAt_;
    std::vector<Field> top_;     // top-level fields in file order
    std::vector<Field> values_;  // matrix-valued fields, evaluated through the model parser
    // Runs parallel to values_: entry k is the matrix of field k, and stays a default matrix if
    // that field was left out or null.
    std::vector<DenseMatrix> evaluated_;
    YamlDocument document_;  // every node below points into it
    YamlNode workspace_;
    YamlNode disturbance_;
    SourceLocation disturbanceAt_;

    [[noreturn]] void fail(SourceLocation at, const std::string& field, const std::string& message) const
    {
        throw ModelError(file_, at, "", field, message);
    }

    // Lists a map's fields in order and stops at the first key that is not a scalar, not in
    // `known`, or repeated. Names get the prefix, so key A under "system" becomes "system.A",
    // while the messages quote the key as written. Static, with the reader passed in only to reach
    // fail.
    static std::vector<Field> readMap(const YamlNode& map, const std::string& prefix,
                                      const std::vector<std::string>& known, const ProblemReader& self)
    {
        std::vector<Field> out;
        std::unordered_set<std::string> seen;
        for (const YamlField& field : yamlFields(map)) {
            if (!field.keyNode.IsScalar()) self.fail(field.keyAt, prefix, "field names must be plain text");
            const std::string& name = field.key;
            bool ok = false;
            for (const std::string& k : known) ok = ok || k == name;
            if (!ok) self.fail(field.keyAt, prefix, "unknown field " + quotedForMessage(name));
            if (!seen.insert(name).second) self.fail(field.keyAt, prefix, "duplicate field " + quotedForMessage(name));
            out.push_back({prefix.empty() ? name : prefix + "." + name, field.value, field.valueAt});
        }
        return out;
    }

    // Returns a pointer into `fields`, null if the name is absent; it is valid only while that
    // vector lives and is not resized.
    const Field* find(const std::vector<Field>& fields, const std::string& name) const
    {
        for (const Field& f : fields) {
            if (f.name == name) return &f;
        }
        return nullptr;
    }

    const Field& require(const std::vector<Field>& fields, const std::string& name, SourceLocation at) const
    {
        const Field* f = find(fields, name);
        if (f == nullptr) fail(at, "", "missing field " + quotedForMessage(name));
        return *f;
    }

    // Collects the fields without evaluating them. The order of the push_backs into values_ is the
    // order of the enum kA..kX0, so a new matrix field must be added at the same position in both.
    void readTop(const YamlNode& root)
    {
        top_ = readMap(root, "",
                       {"workspace", "system", "weights", "riccati", "pair", "horizon", "x0", "disturbance", "passes",
                        "tolerance", "relax", "forward", "method"},
                       *this);
        const Field& system = require(top_, "system", rootAt_);
        if (!system.node.IsMap()) fail(system.at, "system", "expected a map with A, B, N and M");
        const auto systemFields = readMap(system.node, "system", {"A", "B", "N", "M"}, *this);
        for (const char* name : {"system.A", "system.B", "system.N", "system.M"}) {
            values_.push_back(require(systemFields, name, system.at));
        }
        const Field& weights = require(top_, "weights", rootAt_);
        if (!weights.node.IsMap()) fail(weights.at, "weights", "expected a map with Q and R (Q2u and F optional)");
        const auto weightFields = readMap(weights.node, "weights", {"Q", "R", "Q2u", "F"}, *this);
        values_.push_back(require(weightFields, "weights.Q", weights.at));
        values_.push_back(require(weightFields, "weights.R", weights.at));
        for (const char* name : {"weights.Q2u", "weights.F"}) {
            const Field* f = find(weightFields, name);
            // A field left out still takes its slot, with an undefined node. Without it x0 would
            // slide from index 8 to a lower one and value(kX0) would read the wrong entry.
            values_.push_back(f != nullptr ? *f : Field{name, YamlNode(), weights.at});
        }
        values_.push_back(require(top_, "x0", rootAt_));
        // Checks presence only; checkHorizonAndSignals later dereferences the lookup of this field
        // without testing it for null.
        require(top_, "horizon", rootAt_);
        if (const Field* w = find(top_, "workspace")) workspace_ = w->node;
        if (const Field* d = find(top_, "disturbance")) {
            disturbance_ = d->node;
            disturbanceAt_ = d->at;
        }
    }

    // The values go through the model parser as constants of a model of their own, so
    // they take every form a model file's values take (workspace names, literals, MAT
    // sources); its messages are moved back to the field they came from.
    void evaluateValues()
    {
        // Owns the nodes built below, and so has to outlive the parse of the tree made from them.
        YamlDocument values;
        auto scalar = [&values](const std::string& text) {
            YamlNodeData* node = values.add(YamlType::Scalar, {}, "?");
            node->scalar = text;
            return node;
        };
        // Builds one block as a map whose items alternate key and value: {name: v0, constant: <the
        // field's node>}. The value's node is appended as it stands in the problem file.
        auto block = [&](const std::string& name, const char* kind, const YamlNode& value) {
            YamlNodeData* map = values.add(YamlType::Map, {}, "?");
            map->items = {scalar("name"), scalar(name), scalar(kind)};
            YamlDocument::append(map, value);
            return map;
        };
        YamlNodeData* root = values.add(YamlType::Map, {}, "?");
        root->items = {scalar("stop_time"), scalar("0")};
        if (workspace_.IsDefined() && !workspace_.IsNull()) {
            root->items.push_back(scalar("workspace"));
            YamlDocument::append(root, workspace_);
        }
        YamlNodeData* blocks = values.add(YamlType::Sequence, {}, "?");
        root->items.push_back(scalar("blocks"));
        root->items.push_back(blocks);
        for (std::size_t k = 0; k < values_.size(); ++k) {
            // Skipped fields leave a gap in the names instead of renumbering: without Q2u the
            // blocks are v0 to v5, v7 and v8. The number in a name is therefore still the index
            // into values_, which the lookup below and remap both use.
            if (!values_[k].node.IsDefined() || values_[k].node.IsNull()) continue;
            blocks->items.push_back(block("v" + std::to_string(k), "constant", values_[k].node));
        }
        if (disturbance_.IsDefined() && !disturbance_.IsNull())
            blocks->items.push_back(block("z", "signal", disturbance_));
        values.setRoot(root);
        Model model;
        try {
            model = parseModelTree(values.root(), file_, baseDir_);
        } catch (const ModelError& e) {
            // Does not return, so the code after the try block runs only with a parsed model.
            remap(e);
        }
        problem_.inputFiles = model.inputFiles;
        evaluated_.assign(values_.size(), DenseMatrix());
        for (std::size_t k = 0; k < values_.size(); ++k) {
            // Looked up by name, not by position, because the skipped fields make the two differ.
            if (const ModelBlock* b = findBlock(model, "v" + std::to_string(k))) evaluated_[k] = b->value;
        }
        if (const ModelBlock* z = findBlock(model, "z")) {
            problem_.z = z->value;
            problem_.hasDisturbance = true;
        }
    }

    // Translates an error about the generated model into one about the problem file, since the
    // names v0, v1, ... and z mean nothing to its reader. Tried in turn: the disturbance, a
    // numbered value, the workspace, and last the root of the file with the field as reported.
    [[noreturn]] void remap(const ModelError& e) const
    {
        const std::string& block = e.block();
        if (block == "z") {
            std::string field = e.field();
            // Swaps the leading "signal" (6 characters) for the field's name here and keeps the
            // rest of the path: "signal[2]" becomes "disturbance[2]".
            if (field.rfind("signal", 0) == 0) field = "disturbance" + field.substr(6);
            if (field.empty()) field = "disturbance";
            fail(disturbanceAt_, field, e.message());
        }
        if (block.size() > 1 && block[0] == 'v') {
            // The index is the number given in evaluateValues: "v3" leads to values_[3], which is
            // system.M.
            const std::size_t k = std::stoul(block.substr(1));
            if (k < values_.size()) fail(values_[k].at, values_[k].name, e.message());
        }
        // Cuts off "workspace" (9 characters) and follows the rest from the workspace node:
        // "workspace[0].from" is located by "[0].from".
        if (e.field().rfind("workspace", 0) == 0) fail(locate(workspace_, e.field().substr(9)), e.field(), e.message());
        fail(rootAt_, e.field(), e.message());
    }

    // The position of the deepest node a field path ("[0].from", ".A") reaches from `node`.
    static SourceLocation locate(YamlNode node, const std::string& path)
    {
        // Starts at the given node and moves only when a step succeeds and has a known position,
        // so a path that cannot be followed to its end still yields the nearest enclosing place.
        // For "[0].from" the first step takes item 0 and leaves k at 3, the second finds key
        // "from" and ends the path.
        SourceLocation at = locationOf(node);
        std::size_t k = 0;
        while (k < path.size() && node.IsDefined()) {
            YamlNode next;
            if (path[k] == '[') {
                const std::size_t close = path.find(']', k);
                if (close == std::string::npos || !node.IsSequence()) break;
                const std::size_t item = std::strtoul(path.c_str() + k + 1, nullptr, 10);
                if (item >= node.size()) break;
                next = node[item];
                k = close + 1;
            } else if (path[k] == '.') {
                const std::size_t end = path.find_first_of(".[", k + 1);
                const std::string name = path.substr(k + 1, end == std::string::npos ? std::string::npos : end - k - 1);
                if (!node.IsMap()) break;
                for (const auto& [key, value] : node.pairs()) {
                    if (key.IsScalar() && key.Scalar() == name) next = value;
                }
                k = end == std::string::npos ? path.size() : end;
            } else {
                break;
            }
            // The step led nowhere; keep the position reached so far.
            if (!next.IsDefined()) break;
            node = next;
            if (locationOf(node).known()) at = locationOf(node);
        }
        return at;
    }

    const DenseMatrix& value(std::size_t k) const { return evaluated_[k]; }
    SourceLocation at(std::size_t k) const { return values_[k].at; }
    const std::string& name(std::size_t k) const { return values_[k].name; }
    // An explicit null counts as left out, the same test by which evaluateValues skips a field.
    bool given(std::size_t k) const { return values_[k].node.IsDefined() && !values_[k].node.IsNull(); }

    // Indices into values_ and evaluated_, in the order in which readTop fills values_.
    enum : std::size_t { kA, kB, kN, kM, kQ, kR, kQ2u, kF, kX0 };

    std::string shape(const DenseMatrix& X) const { return std::to_string(X.rows) + " x " + std::to_string(X.cols); }

    void requireShape(std::size_t k, int rows, int cols, const std::string& what) const
    {
        const DenseMatrix& X = value(k);
        if (X.rows != rows || X.cols != cols) {
            fail(at(k), name(k),
                 "must be " + what + " (" + std::to_string(rows) + " x " + std::to_string(cols) + "), is " + shape(X));
        }
    }

    // Runs before the symmetry and eigenvalue checks: a NaN makes their "greater than" and "less
    // than" comparisons false and could slip through.
    void requireFinite(std::size_t k) const
    {
        for (double v : value(k).data) {
            if (!std::isfinite(v)) fail(at(k), name(k), "must hold finite numbers only");
        }
    }

    // Compares each element above the diagonal with its mirror image, so X must already be known
    // to be square. The allowed difference is relative for large matrices and absolute for small
    // ones: 1e-9 if the largest element is 1000, 1e-12 if it is 0.5.
    void requireSymmetric(std::size_t k, const DenseMatrix& X) const
    {
        const double scale = std::fmax(1.0, maxAbs(X));
        for (int c = 0; c < X.cols; ++c) {
            for (int r = 0; r < c; ++r) {
                if (std::fabs(X.at(r, c) - X.at(c, r)) > 1e-12 * scale) {
                    fail(at(k), name(k),
                         "must be symmetric; elements (" + std::to_string(r + 1) + "," + std::to_string(c + 1) +
                             ") and (" + std::to_string(c + 1) + "," + std::to_string(r + 1) + ") differ");
                }
            }
        }
    }

    struct Eigen {
        double value = 0;      // the smallest eigenvalue
        double tolerance = 0;  // round-off of the eigenvalues: relative to the largest |eigenvalue|
    };

    // Takes the first value as the smallest, so it relies on ascending order; the largest
    // magnitude is then at one of the two ends. For 4 rows and a largest |eigenvalue| of 10 the
    // tolerance is 64 * 2.22e-16 * 4 * 10, about 5.7e-13. An empty matrix gives zero for both.
    Eigen smallestEigenvalue(std::size_t k, const DenseMatrix& X) const
    {
        std::vector<double> values;
        if (!symmetricEigenvalues(X, values)) fail(at(k), name(k), "its eigenvalues could not be computed");
        Eigen e;
        if (values.empty()) return e;
        e.value = values.front();
        e.tolerance = 64.0 * 2.220446049250313e-16 * static_cast<double>(X.rows) *
                      std::fmax(std::fabs(values.front()), std::fabs(values.back()));
        return e;
    }

    // The cost is bounded below only with Q and F positive semidefinite as whole matrices.
    void requireSemidefinite(std::size_t k, const DenseMatrix& X) const
    {
        const Eigen e = smallestEigenvalue(k, X);
        // An eigenvalue that is zero in exact arithmetic may come out slightly negative, so only
        // values below -tolerance are rejected. A zero matrix passes, with both sides 0.
        if (e.value < -e.tolerance) {
            fail(at(k), name(k),
                 "must be positive semidefinite (else the cost has no minimum); its most negative eigenvalue is " +
                     numberText(e.value));
        }
    }

    // Reads N or M as block sizes that must add up to `total`: for 5 states, [2 1 2] is accepted
    // and [2 2] is refused because it sums to 4.
    std::vector<int> partition(std::size_t k, int total, const std::string& what) const
    {
        const DenseMatrix& X = value(k);
        if (X.rows != 1 || X.cols < 1) fail(at(k), name(k), "must be a row of whole numbers, is " + shape(X));
        std::vector<int> out;
        long long sum = 0;
        for (double v : X.data) {
            // Written as a negated "all hold" so that NaN is refused too. The upper bound keeps
            // the cast to int in range, and the sum is kept in a wider type because many large
            // entries could exceed an int.
            if (!(v >= 1 && v <= 1e9 && v == std::floor(v))) {
                fail(at(k), name(k),
                     "entries must be whole numbers >= 1 (each subsystem needs at least one " + what + "), got " +
                         numberText(v));
            }
            out.push_back(static_cast<int>(v));
            sum += static_cast<long long>(v);
        }
        if (sum != total) {
            fail(at(k), name(k),
                 "entries sum to " + std::to_string(sum) + ", but the system has " + std::to_string(total) + " " +
                     what + "s");
        }
        return out;
    }

    void checkSystem()
    {
        const DenseMatrix& A = value(kA);
        if (A.rows != A.cols || A.rows < 1) fail(at(kA), name(kA), "must be square and not empty, is " + shape(A));
        requireFinite(kA);
        const int n = A.rows;
        const DenseMatrix& B = value(kB);
        if (B.rows != n || B.cols < 1) {
            fail(at(kB), name(kB),
                 "must have n = " + std::to_string(n) + " rows and at least one column, is " + shape(B));
        }
        requireFinite(kB);
        problem_.A = A;
        problem_.B = B;
        problem_.N = partition(kN, n, "state");
        problem_.M = partition(kM, B.cols, "control");
        // Must precede the offset loop, which indexes M with the positions of N.
        if (problem_.M.size() != problem_.N.size()) {
            fail(at(kM), name(kM),
                 "has " + std::to_string(problem_.M.size()) + " entries, N has " + std::to_string(problem_.N.size()) +
                     ": one per subsystem in both");
        }
        // Running sums give the first state and first control of each subsystem: N = [2 1 2] gives
        // state offsets 0, 2, 3.
        int so = 0, co = 0;
        for (std::size_t i = 0; i < problem_.N.size(); ++i) {
            problem_.stateOffset.push_back(so);
            problem_.controlOffset.push_back(co);
            so += problem_.N[i];
            co += problem_.M[i];
        }
    }

    // For each matrix the order is shape, finite, symmetric, then eigenvalues, as each test
    // assumes the ones before it. R is not tested for definiteness alone; only its sum with Q2u
    // has to be positive definite.
    void checkWeights()
    {
        const int n = problem_.n(), m = problem_.m();
        requireShape(kQ, n, n, "n x n");
        requireFinite(kQ);
        requireSymmetric(kQ, value(kQ));
        requireSemidefinite(kQ, value(kQ));
        requireShape(kR, m, m, "m x m");
        requireFinite(kR);
        requireSymmetric(kR, value(kR));
        problem_.Q = value(kQ);
        problem_.R = value(kR);
        // Has its full size even when not given, so R + Q2u can be formed without asking which
        // case applies.
        problem_.Q2u = DenseMatrix(m, m);
        if (given(kQ2u)) {
            requireShape(kQ2u, m, m, "m x m");
            requireFinite(kQ2u);
            requireSymmetric(kQ2u, value(kQ2u));
            problem_.Q2u = value(kQ2u);
        }
        // A failure is reported at Q2u if it was given, otherwise at R. As scalars, R = 1 with Q2u
        // = -0.5 leaves 0.5 and passes, while Q2u = -1 leaves 0 and fails.
        const Eigen low = smallestEigenvalue(given(kQ2u) ? kQ2u : kR, add(problem_.R, problem_.Q2u));
        if (!(low.value > low.tolerance)) {
            fail(at(given(kQ2u) ? kQ2u : kR), name(given(kQ2u) ? kQ2u : kR),
                 "R + Q2u must be positive definite (the cost must grow with every control); its smallest "
                 "eigenvalue is " +
                     numberText(low.value));
        }
        // If F is not given it is left unset here, because its default depends on the Riccati
        // solution; solveRiccati fills it in.
        if (given(kF)) {
            requireShape(kF, n, n, "n x n");
            requireFinite(kF);
            requireSymmetric(kF, value(kF));
            requireSemidefinite(kF, value(kF));
            problem_.F = value(kF);
        }
    }

    const Field* topField(const std::string& name) const { return find(top_, name); }

    // Returns one of the allowed words or fails, so a caller with two choices need compare with
    // the first one only.
    std::string word(const Field& f, const std::vector<std::string>& allowed) const
    {
        std::string list;
        for (const std::string& a : allowed) list += (list.empty() ? "" : " or ") + a;
        if (!f.node.IsScalar()) fail(f.at, f.name, "expected " + list);
        for (const std::string& a : allowed) {
            if (f.node.Scalar() == a) return a;
        }
        fail(f.at, f.name, "expected " + list + ", got " + quotedForMessage(f.node.Scalar()));
    }

    double number(const Field& f) const
    {
        if (f.node.IsScalar()) {
            const std::string& s = f.node.Scalar();
            char* end = nullptr;
            errno = 0;
            const double v = std::strtod(s.c_str(), &end);
            // The whole text has to be consumed, so "1.5x" fails; the empty test is needed because
            // an empty text also ends where it starts. errno catches out-of-range values, and
            // isfinite catches "inf" and "nan", which strtod accepts.
            if (!s.empty() && end == s.c_str() + s.size() && errno == 0 && std::isfinite(v)) return v;
        }
        fail(f.at, f.name, "expected a finite number");
    }

    int wholeNumber(const Field& f, int low, int high) const
    {
        const double v = number(f);
        // The range is tested while the value is still a double, before the cast could overflow.
        // Any spelling of a whole number is taken, so "1e3" reads as 1000.
        if (v != std::floor(v) || v < low || v > high) {
            fail(f.at, f.name, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        }
        return static_cast<int>(v);
    }

    // A field that is absent leaves the default in Problem untouched. The combinations are checked
    // last, once every choice has been read.
    void readChoices()
    {
        if (const Field* f = topField("riccati")) {
            problem_.riccati =
                word(*f, {"local", "central"}) == "local" ? RiccatiChoice::Local : RiccatiChoice::Central;
        }
        if (const Field* f = topField("pair")) {
            problem_.pair =
                word(*f, {"stationary", "time-varying"}) == "stationary" ? Pair::Stationary : Pair::TimeVarying;
        }
        if (const Field* f = topField("forward")) {
            problem_.forward =
                word(*f, {"jacobi", "coupled"}) == "jacobi" ? ForwardWiring::Jacobi : ForwardWiring::Coupled;
        }
        if (const Field* f = topField("method")) problem_.plainPasses = word(*f, {"gmres", "passes"}) == "passes";
        if (const Field* f = topField("passes")) problem_.passes = wholeNumber(*f, 1, 1000000);
        if (const Field* f = topField("tolerance")) {
            const double v = number(*f);
            if (!(v > 0)) fail(f->at, f->name, "must be above 0");
            problem_.tolerance = v;
        }
        if (const Field* f = topField("relax")) {
            const double v = number(*f);
            if (!(v > 0 && v <= 1)) fail(f->at, f->name, "must lie in (0, 1]");
            problem_.relax = v;
        }
        if (problem_.pair == Pair::TimeVarying) {
            const Field* f = topField("riccati");
            if (problem_.riccati == RiccatiChoice::Central) {
                fail(f->at, f->name,
                     "'central' needs the stationary pair; the time-varying pair uses each subsystem's own series");
            }
            for (std::size_t i = 0; i < problem_.N.size(); ++i) {
                // With 2 states, hit 0 uses columns 0 and 1 and hit 1 starts at column 2. With 3
                // states, hit 0 would also use column 2 and collide with hit 1.
                if (problem_.N[i] > 2) {
                    fail(at(kN), name(kN),
                         subsystemName(static_cast<int>(i)) + " has " + std::to_string(problem_.N[i]) +
                             " states: the time-varying blocks read the Riccati block of hit k at columns 2k onward, "
                             "so blocks of more than 2 states would overlap (use at most 2 states per subsystem, or "
                             "the stationary pair)");
                }
            }
        }
    }

    void checkHorizonAndSignals()
    {
        const Field& h = *topField("horizon");
        problem_.K = wholeNumber(h, 1, kMaxHorizon);
        const int n = problem_.n();
        // Estimated before anything with K rows or K entries is allocated here, so an oversized
        // horizon ends in a message rather than in a huge allocation.
        const long long need = passElements(problem_);
        if (need > kDefaultMaxElements) {
            fail(h.at, h.name,
                 "the passes' records for K = " + std::to_string(problem_.K) + ", n = " + std::to_string(n) +
                     ", m = " + std::to_string(problem_.m()) + " (" + countOf(need, "element", "elements") +
                     " with their copies) would pass the budget of " +
                     countOf(kDefaultMaxElements, "element", "elements"));
        }
        const DenseMatrix& x0 = value(kX0);
        // A row and a column are both accepted, as their elements lie in the same order in `data`,
        // which is copied as a flat list.
        if (!((x0.rows == 1 && x0.cols == n) || (x0.cols == 1 && x0.rows == n))) {
            fail(at(kX0), name(kX0), "must hold n = " + std::to_string(n) + " values, is " + shape(x0));
        }
        requireFinite(kX0);
        problem_.x0 = x0.data;
        if (problem_.hasDisturbance) {
            const DenseMatrix& z = problem_.z;
            if (z.rows != problem_.K || z.cols != n) {
                fail(disturbanceAt_, "disturbance",
                     "must be K x n = " + std::to_string(problem_.K) + " x " + std::to_string(n) +
                         " (row k is z(k)), is " + shape(z));
            }
            for (double v : z.data) {
                if (!std::isfinite(v)) fail(disturbanceAt_, "disturbance", "must hold finite numbers only");
            }
        } else {
            // Gives z its K x n shape without a disturbance too, so it can be indexed the same way
            // in both cases.
            problem_.z = DenseMatrix(problem_.K, n);
        }
    }

    // The square block of subsystem i: cut by the state partition for A, Q, F and P, or by the
    // control partition for R-like matrices when `states` is false.
    DenseMatrix diagonalBlock(const DenseMatrix& X, int i, bool states) const
    {
        const auto u = static_cast<std::size_t>(i);
        const int o = states ? problem_.stateOffset[u] : problem_.controlOffset[u];
        const int s = states ? problem_.N[u] : problem_.M[u];
        return block(X, o, o, s, s);
    }

    // The centralised solution for riccati: central; solveDare checks its residual.
    DenseMatrix centralDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                            const DenseMatrix& R) const
    {
        try {
            return solveDare(A, B, Q, R);
        } catch (const RiccatiError& e) {
            fail(at(kA), name(kA), std::string("the whole system (riccati: central): ") + e.what());
        }
    }

    // As the Riccati library names a subsystem: "(states a..b, controls c..d)".
    std::string slices(int i) const
    {
        const auto u = static_cast<std::size_t>(i);
        // Turns an offset from 0 and a count into an inclusive range from 1: offset 3 with 2
        // states prints "4..5".
        auto range = [](int from, int count) { return std::to_string(from + 1) + ".." + std::to_string(from + count); };
        return " (states " + range(problem_.stateOffset[u], problem_.N[u]) + ", controls " +
               range(problem_.controlOffset[u], problem_.M[u]) + ")";
    }

    // Fills either `series` (time-varying) or `localP` (stationary), then settles F. All routes
    // use R + Q2u as the control weight. Q2x is zero except with the central P, where it corrects
    // the state weight of each subsystem.
    void solveRiccati()
    {
        Problem& p = problem_;
        const int nsub = p.subsystems();
        const DenseMatrix Rbar = add(p.R, p.Q2u);
        p.Q2x = DenseMatrix(p.n(), p.n());
        if (p.pair == Pair::TimeVarying) {
            // F has to exist before the loop below, as its diagonal blocks are the terminal
            // weights of the series. The default takes only the diagonal blocks of Q; its coupling
            // blocks are not carried over.
            if (!given(kF)) {
                p.F = DenseMatrix(p.n(), p.n());
                for (int i = 0; i < nsub; ++i) {
                    const auto u = static_cast<std::size_t>(i);
                    setBlock(p.F, p.stateOffset[u], p.stateOffset[u], diagonalBlock(p.Q, i, true));
                }
            }
            for (int i = 0; i < nsub; ++i) {
                try {
                    p.series.push_back(
                        riccatiDifferenceSeries(diagonalBlock(p.A, i, true), localB(i), diagonalBlock(p.Q, i, true),
                                                diagonalBlock(Rbar, i, false), diagonalBlock(p.F, i, true), p.K));
                } catch (const RiccatiError& e) {
                    fail(at(kA), name(kA), subsystemName(i) + slices(i) + ": its Riccati series fails: " + e.what());
                }
            }
            // The rest is for the stationary pair: it reads localP, which stays empty here, and
            // could replace blocks of F that the series were computed from.
            return;
        }
        if (p.riccati == RiccatiChoice::Local) {
            LocalDare local;
            try {
                local = solveLocalDare(p.A, p.B, p.Q, Rbar, std::vector<std::int32_t>(p.N.begin(), p.N.end()),
                                       std::vector<std::int32_t>(p.M.begin(), p.M.end()));
            } catch (const RiccatiError& e) {
                fail(at(kA), name(kA), e.what());
            }
            for (int i = 0; i < nsub; ++i) p.localP.push_back(diagonalBlock(local.P, i, true));
        } else {
            const DenseMatrix P = centralDare(p.A, p.B, p.Q, Rbar);
            for (int i = 0; i < nsub; ++i) {
                const DenseMatrix Pi = diagonalBlock(P, i, true);
                p.localP.push_back(Pi);
                // The weight for which P_ii solves subsystem i's own Riccati equation.
                const DenseMatrix Ai = diagonalBlock(p.A, i, true);
                const DenseMatrix Bi = localB(i);
                const DenseMatrix AtP = multiply(transpose(Ai), Pi);
                const DenseMatrix BtPA = multiply(multiply(transpose(Bi), Pi), Ai);
                // The matrix the local feedback is solved with: R_ii + Q2u_ii + B_ii' P_ii B_ii. A
                // block of the central P need not solve the local equation, so the failure of this
                // solve is handled on its own.
                const DenseMatrix W = add(diagonalBlock(Rbar, i, false), multiply(multiply(transpose(Bi), Pi), Bi));
                DenseMatrix SBtPA;
                if (!solve(W, BtPA, SBtPA)) {
                    fail(at(kA), name(kA),
                         subsystemName(i) + slices(i) +
                             ": R_ii + Q2u_ii + B_ii' P_ii B_ii is singular for the central P");
                }
                // The local Riccati equation solved for its state weight: P - A'PA + A'PB W^-1
                // B'PA. As scalars with A = B = 1, P = 2 and control weight 2: W = 4, the solve
                // gives 0.5, and the result is 2 - 2 + 2 * 0.5 = 1.
                const DenseMatrix Qhat = add(subtract(Pi, multiply(AtP, Ai)), multiply(multiply(AtP, Bi), SBtPA));
                const auto u = static_cast<std::size_t>(i);
                // Stores only the difference from Q_ii, so that Q + Q2x has the weight above on
                // its diagonal. If that weight is 1 and Q_ii is 0.75, the block is 0.25.
                setBlock(p.Q2x, p.stateOffset[u], p.stateOffset[u], subtract(Qhat, diagonalBlock(p.Q, i, true)));
            }
        }
        if (!given(kF)) {
            // With F equal to P_d the terminal coupling F - P_d(K) vanishes. Index 0 serves for
            // any k because the stationary blocks do not depend on it.
            p.F = p.blockDiagonalP(0);
            return;
        }
        // Compares each diagonal block of a given F with P_ii and makes it exactly equal if the
        // two are close, so that their difference is a true zero. If the largest |element| of P_ii
        // is 50, the limit is 5e-8. Blocks of F off the diagonal keep their values.
        for (int i = 0; i < nsub; ++i) {
            const DenseMatrix Fi = diagonalBlock(p.F, i, true);
            const DenseMatrix& Pi = p.localP[static_cast<std::size_t>(i)];
            const double diff = maxAbsDifference(Fi, Pi);
            // Round-off in a copied P_ii is not a different terminal weight; any other
            // F_ii - P_ii is carried by the terminal conditions.
            if (diff <= 1e-9 * std::fmax(1.0, maxAbs(Pi))) {
                const auto u = static_cast<std::size_t>(i);
                setBlock(p.F, p.stateOffset[u], p.stateOffset[u], Pi);
            }
        }
    }

    // B_ii: the rows of subsystem i's states and the columns of its own controls, N_i x M_i. The
    // effect of other subsystems' controls is not part of it.
    DenseMatrix localB(int i) const
    {
        const auto u = static_cast<std::size_t>(i);
        return block(problem_.B, problem_.stateOffset[u], problem_.controlOffset[u], problem_.N[u], problem_.M[u]);
    }
};

}  // namespace

// Estimates the elements the passes hold; K, the pair and the partition must be set first. With K
// = 100, N = [2 1] and two controls the records have 101 * 5 + 100 * 5 = 1005 elements, so the
// stationary total is 8040 + 900 + 72 = 9012; the time-varying series add 4 * 101 * (4 + 1) =
// 2020. The arithmetic is in long long, since K can reach a million.
long long passElements(const Problem& p)
{
    const long long n = p.n(), m = p.m(), K = p.K;
    long long series = 0;
    if (p.pair == Pair::TimeVarying) {
        for (int Ni : p.N) series += 4 * (K + 1) * Ni * Ni;
    }
    const long long records = (K + 1) * (n + m) + K * (n + m);
    return 8 * records + 3 * K * n + series + 8 * n * n;
}

// Uses a fresh reader for each text, as a reader gives its Problem away. `baseDir` is handed to
// the model parser together with the values.
Problem parseProblem(const std::string& text, const std::string& fileForMessages, const std::string& baseDir)
{
    return ProblemReader(fileForMessages, baseDir).read(text);
}

// Reads the file, parses it with its own directory as the base, and reports an unreadable file as
// a ModelError without a position, so callers meet the same exception type as for bad content.
Problem loadProblemFile(const std::string& path)
{
    std::string text, error;
    FileId id;
    if (!readWholeFile(path, text, error, &id)) {
        throw ModelError(path, {}, "", "", "cannot read problem file: " + error);
    }
    // As for model files: "/p.yaml" reads its relative paths from "/", not from here.
    Problem p = parseProblem(text, path, std::filesystem::path(path).parent_path().string());
    // Puts the problem file itself ahead of the inputs recorded while its values were evaluated.
    p.inputFiles.insert(p.inputFiles.begin(), id);
    return p;
}

}  // namespace blocksim::coord
