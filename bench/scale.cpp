// Large networks through the whole engine (Simulation, as `blocksim run`
// drives it): per-hit time over 1, 2, 4, 8 threads against the floor (the
// same laws without allocation), measured interleaved.
//
//   blocksim_scale threads [NSUB...]     default 4 16 64 128 256
//   blocksim_scale crossover             forced pools on small networks: where threads start to pay
//   blocksim_scale write NSUB FILE.yaml|FILE.json [FILE.mat]
//                                        the same stateblock network as a model file (for setup.sh);
//                                        with FILE.mat its five matrices go there, the model names it
//
// SCALE_WINDOW_US sets the pool's timing window (ThreadPacing::window); a
// huge one keeps every thread count fixed at what was asked. "used" is the
// count the pool ran at the end. bench/under_load.sh runs it beside busy
// processes. See scale.md for the results and for setup time and memory
// (setup.sh).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/floor_network.h"
#include "bench/system.h"
#include "engine/mat/mat_file.h"
#include "engine/simulation.h"

namespace blocksim::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

SignalRef ref(const std::string& block, int port)
{
    SignalRef r;
    r.block = block;
    r.port = port;
    r.text = block + ":" + std::to_string(port);
    return r;
}

// A constant source of the given elements.
ModelBlock constant(const std::string& name, const double* values, std::int32_t count)
{
    ModelBlock c;
    c.name = name;
    c.kind = blocksim::BlockKind::Constant;
    DenseMatrix value(1, count, 0.0);
    value.data.assign(values, values + count);
    c.value = std::move(value);
    return c;
}

// The stateblock network of the other benchmarks as a model: v_i, d and the
// optional input fixed values, x and u the concatenated outputs of every
// block, nothing logged but the time.
Model stateNetwork(const CoupledSystem& sys, std::int64_t hits)
{
    Model model;
    model.file = "network";
    model.stopTime = hits - 1;
    model.hasLog = true;
    ModelBlock x, u;
    x.name = "x";
    x.kind = blocksim::BlockKind::Mux;
    u.name = "u";
    u.kind = blocksim::BlockKind::Mux;
    // The whole-system matrices once, shared by every block as a model's
    // workspace entries are; the rest as blockParameters gives them.
    const std::vector<ModelValue> whole = {ModelValue(sys.A),   ModelValue(sys.B),    ModelValue(sys.P),
                                           ModelValue(sys.R),   ModelValue(sys.Q2ui), ModelValue(sys.Nvec),
                                           ModelValue(sys.Mvec)};
    const std::vector<DenseMatrix> first = blockParameters(blocksim::bench::BlockKind::State, sys, 0);
    for (std::int32_t i = 0; i < sys.nsub; ++i) {
        ModelBlock b;
        const std::string k = std::to_string(i + 1);
        b.name = "sub" + k;
        b.kind = blocksim::BlockKind::SFunction;
        b.sfunction = "stateblock";
        b.parameters = whole;
        DenseMatrix initial(1, sys.Ni);
        initial.data = sys.initial[static_cast<std::size_t>(i)];
        b.parameters.emplace_back(DenseMatrix(1, 1, static_cast<double>(i + 1)));
        b.parameters.emplace_back(std::move(initial));
        for (std::size_t p = whole.size() + 2; p < first.size(); ++p) b.parameters.emplace_back(first[p]);
        b.parameterWhere.resize(b.parameters.size());
        b.inputs = {ref("v" + k, 0), ref("x", 0), ref("u", 0), ref("d", 0), ref("o" + k, 0)};
        x.mux.push_back(ref(b.name, 0));
        u.mux.push_back(ref(b.name, 1));
        model.blocks.push_back(std::move(b));
        model.blocks.push_back(constant("v" + k, sys.vIn.data() + sys.controlOffset(i), sys.Mi));
        model.blocks.push_back(constant("o" + k, sys.optIn.data() + sys.stateOffset(i), sys.Ni));
    }
    model.blocks.push_back(constant("d", sys.dIn.data(), sys.n));
    model.blocks.push_back(std::move(x));
    model.blocks.push_back(std::move(u));
    return model;
}

struct Measured {
    double engineUs = 0;  // per-hit time of the engine's fastest chunk
    double floorUs = 0;   // per-hit time of the floor's fastest chunk in between
    bool parallel = false;
    unsigned inUse = 1;  // threads the pool used at the end
    std::vector<double> finalStates;
};

// The fastest chunk: on a shared machine a chunk that another process
// interrupted (a barrier waits for its slowest thread) says nothing about the code.
double fastest(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Chunks of engine hits and floor hits, alternating, until `budget`
// seconds are spent (at least 5 chunks each).
Measured measure(const CoupledSystem& sys, unsigned threads, std::uint64_t threshold, double budget)
{
    constexpr std::int64_t kWarmup = 5;
    // At most 2,000 hits.
    const std::int64_t chunk = std::clamp<std::int64_t>(20000 / (sys.nsub * sys.nsub), 2, 25);
    const std::int64_t maxChunks = 80;
    SimulationOptions options;
    options.threads = threads;
    options.parallelWorkThreshold = threshold;
    if (const char* w = std::getenv("SCALE_WINDOW_US"))
        options.threadPacing.window = std::chrono::microseconds(std::atoi(w));
    Simulation sim(stateNetwork(sys, kWarmup + chunk * maxChunks), options);
    sim.size();
    sim.connect();
    sim.initialize();
    // The floor: the same laws without allocation, single-threaded (floor_network.h).
    auto floor = makeFloorNetwork(blocksim::bench::BlockKind::State, sys);
    sim.runHits(kWarmup, {});
    for (std::int64_t h = 0; h < kWarmup; ++h) floor->hit(static_cast<double>(h));
    std::vector<double> engine, floorTimes;
    const auto start = Clock::now();
    std::int64_t floorHit = kWarmup;
    for (std::int64_t c = 0; c < maxChunks; ++c) {
        auto t0 = Clock::now();
        sim.runHits(chunk, {});
        auto t1 = Clock::now();
        for (std::int64_t h = 0; h < chunk; ++h, ++floorHit) {
            if (floorHit % kEpisode == 0) floor->resetStates();
            floor->hit(static_cast<double>(floorHit));
        }
        auto t2 = Clock::now();
        engine.push_back(seconds(t1 - t0) * 1e6 / static_cast<double>(chunk));
        floorTimes.push_back(seconds(t2 - t1) * 1e6 / static_cast<double>(chunk));
        if (c >= 4 && seconds(Clock::now() - start) > budget) break;
    }
    Measured m;
    m.engineUs = fastest(engine);
    m.floorUs = fastest(floorTimes);
    m.parallel = sim.parallel();
    m.inUse = sim.threadsInUse();
    for (const auto& r : sim.blocks()) {
        auto s = r.instance->states();
        m.finalStates.insert(m.finalStates.end(), s.begin(), s.end());
    }
    sim.terminate();
    return m;
}

int threadsTable(const std::vector<std::int32_t>& sizes)
{
    int status = 0;
    std::printf("%6s %8s %8s %6s %12s %12s %8s %10s %s\n", "nsub", "threads", "pool", "used", "engine_us", "floor_us",
                "speedup", "vs_floor", "bits");
    for (std::int32_t nsub : sizes) {
        const CoupledSystem sys = makeSystem(blocksim::bench::BlockKind::State, nsub);
        const double budget = nsub >= 128 ? 6.0 : 3.0;
        Measured serial;
        for (unsigned threads : {1u, 2u, 4u, 8u}) {
            Measured m = measure(sys, threads, kParallelWorkThreshold, budget);
            if (threads == 1) serial = m;
            const bool same = m.finalStates.size() == serial.finalStates.size() &&
                              std::memcmp(m.finalStates.data(), serial.finalStates.data(),
                                          m.finalStates.size() * sizeof(double)) == 0;
            if (!same) status = 1;
            std::printf("%6d %8u %8s %6u %12.1f %12.1f %8.2f %10.2f %s\n", nsub, threads, m.parallel ? "yes" : "no",
                        m.inUse, m.engineUs, m.floorUs, serial.engineUs / m.engineUs, m.engineUs / m.floorUs,
                        same ? "same" : "DIFFERENT");
            std::fflush(stdout);
        }
    }
    return status;
}

// The pool forced on (threshold 0) against one thread, on networks around
// the threshold: the work estimate of each and what the pool gains or costs.
int crossover()
{
    std::printf("%6s %10s %8s %12s %12s %8s\n", "nsub", "work", "threads", "serial_us", "pool_us", "gain");
    for (std::int32_t nsub : {2, 4, 6, 8, 12, 16, 24}) {
        const CoupledSystem sys = makeSystem(blocksim::bench::BlockKind::State, nsub);
        const Measured serial = measure(sys, 1, 0, 1.5);
        // The estimate as the engine computes it: states times input elements, summed.
        const std::uint64_t work = static_cast<std::uint64_t>(nsub) * static_cast<std::uint64_t>(sys.Ni) *
                                   static_cast<std::uint64_t>(sys.Mi + sys.n + sys.m);
        for (unsigned threads : {2u, 4u, 8u}) {
            const Measured pool = measure(sys, threads, 0, 1.5);
            std::printf("%6d %10llu %8u %12.2f %12.2f %8.2f\n", nsub, static_cast<unsigned long long>(work), threads,
                        serial.engineUs, pool.engineUs, serial.engineUs / pool.engineUs);
            std::fflush(stdout);
        }
    }
    return 0;
}

// A matrix literal as one quoted string; in YAML a row to a line.
void writeLiteral(FILE* out, const DenseMatrix& m, bool json)
{
    std::fputs("\"[", out);
    char buf[32];
    for (std::int32_t r = 0; r < m.rows; ++r) {
        if (r != 0) std::fputs(json ? "; " : ";\n    ", out);
        for (std::int32_t c = 0; c < m.cols; ++c) {
            auto end = std::to_chars(buf, buf + sizeof buf, m.at(r, c)).ptr;
            if (c != 0) std::fputc(' ', out);
            std::fwrite(buf, 1, static_cast<std::size_t>(end - buf), out);
        }
    }
    std::fputs("]\"", out);
}

// One workspace entry; `first`: the map's first.
void writeEntry(FILE* out, const char* name, const DenseMatrix& m, bool json, bool first)
{
    if (json) {
        std::fprintf(out, "%s\n    \"%s\": ", first ? "" : ",", name);
    } else {
        std::fprintf(out, "  %s: ", name);
    }
    writeLiteral(out, m, json);
    if (!json) std::fputc('\n', out);
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The network of stateNetwork() as a model file: the five whole-system
// matrices in the workspace, named by every block. A path ending in .json
// gets the same model as JSON.
int writeModel(std::int32_t nsub, const std::string& path, const std::string& matPath)
{
    const CoupledSystem sys = makeSystem(blocksim::bench::BlockKind::State, nsub);
    const bool json = endsWith(path, ".json");
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + path);
    if (json) {
        std::fputs("{\n  \"stop_time\": 0,\n  \"workspace\": {", out);
    } else {
        std::fprintf(out, "# stateblock network, nsub %d (n = %d, m = %d), written by blocksim_scale\n", nsub, sys.n,
                     sys.m);
        std::fputs("stop_time: 0\nworkspace:\n", out);
    }
    if (matPath.empty()) {
        writeEntry(out, "A", sys.A, json, true);
        writeEntry(out, "B", sys.B, json, false);
        writeEntry(out, "P", sys.P, json, false);
        writeEntry(out, "R", sys.R, json, false);
        writeEntry(out, "Q2ui", sys.Q2ui, json, false);
    } else {
        MatWriter mat(matPath, MatVersion::Level5);
        mat.matrix("A", sys.A);
        mat.matrix("B", sys.B);
        mat.matrix("P", sys.P);
        mat.matrix("R", sys.R);
        mat.matrix("Q2ui", sys.Q2ui);
        mat.close();
        const std::string file = matPath.substr(matPath.find_last_of('/') + 1);
        if (json) {
            std::fprintf(out, "\n    \"from\": \"%s\"", file.c_str());
        } else {
            std::fprintf(out, "  from: %s\n", file.c_str());
        }
    }
    writeEntry(out, "N", sys.Nvec, json, false);
    writeEntry(out, "M", sys.Mvec, json, false);
    std::fputs(json ? "\n  },\n  \"blocks\": [" : "blocks:\n", out);
    for (std::int32_t i = 0; i < nsub; ++i) {
        if (json) {
            std::fprintf(out,
                         "\n    {\"name\": \"sub%d\", \"sfunction\": \"stateblock\",\n     \"parameters\": "
                         "[\"A\", \"B\", \"P\", \"R\", \"Q2ui\", \"N\", \"M\", %d, ",
                         i + 1, i + 1);
        } else {
            std::fprintf(out,
                         "  - name: sub%d\n    sfunction: stateblock\n    parameters: [A, B, P, R, Q2ui, N, M, %d, ",
                         i + 1, i + 1);
        }
        DenseMatrix x0(1, sys.Ni);
        x0.data = sys.initial[static_cast<std::size_t>(i)];
        writeLiteral(out, x0, json);
        std::fputs(json ? ", 0, 0],\n     \"inputs\": [\"v\", \"x\", \"u\"]}," : ", 0, 0]\n    inputs: [v, x, u]\n",
                   out);
    }
    const char* q = json ? "\"" : "";
    std::fprintf(out,
                 json ? "\n    {\"name\": \"v\", \"constant\": \"zeros(%d,1)\"},\n    {\"name\": \"x\", \"mux\": ["
                      : "  - {name: v, constant: \"zeros(%d,1)\"}\n  - {name: x, mux: [",
                 sys.Mi);
    for (std::int32_t i = 0; i < nsub; ++i) std::fprintf(out, "%s%ssub%d%s", i ? ", " : "", q, i + 1, q);
    std::fputs(json ? "]},\n    {\"name\": \"u\", \"mux\": [" : "]}\n  - {name: u, mux: [", out);
    for (std::int32_t i = 0; i < nsub; ++i) std::fprintf(out, "%s\"sub%d:1\"", i ? ", " : "", i + 1);
    std::fputs(json ? "]}\n  ],\n  \"log\": []\n}\n" : "]}\nlog: []\n", out);
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) throw std::runtime_error("writing " + path + " failed");
    return 0;
}

}  // namespace
}  // namespace blocksim::bench

int main(int argc, char** argv)
{
    using namespace blocksim::bench;
    const std::string mode = argc > 1 ? argv[1] : "threads";
    try {
        if (mode == "crossover") return crossover();
        if (mode == "write" && (argc == 4 || argc == 5))
            return writeModel(std::stoi(argv[2]), argv[3], argc == 5 ? argv[4] : "");
        if (mode == "threads") {
            std::vector<std::int32_t> sizes;
            for (int k = 2; k < argc; ++k) sizes.push_back(std::stoi(argv[k]));
            if (sizes.empty()) sizes = {4, 16, 64, 128, 256};
            return threadsTable(sizes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "blocksim_scale: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: blocksim_scale threads [NSUB...] | crossover | write NSUB FILE.yaml|FILE.json [FILE.mat]\n");
    return 2;
}
