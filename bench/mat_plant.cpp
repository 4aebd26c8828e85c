// Writes a large plant as a MAT file and a model whose blocks all read it:
//   blocksim_mat_plant DIR [NSUB] [5|7.3]
// DIR/plant.mat holds A, B, P, R, Q2ui, N, M of the benchmarks' coupled system (NSUB
// subsystems of 8 states and 4 controls, default 128: A and P are 1024 x 1024);
// DIR/plant.yaml has one stateblock per subsystem, every one naming the same entries.
// bench/mat_load.sh times loading it and measures its memory.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/system.h"
#include "engine/mat/mat_file.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: blocksim_mat_plant DIR [NSUB] [5|7.3]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int nsub = argc > 2 ? std::atoi(argv[2]) : 128;
    const std::string level = argc > 3 ? argv[3] : "5";
    if (nsub < 1 || nsub > 4096 || (level != "5" && level != "7.3")) {
        std::fprintf(stderr, "blocksim_mat_plant: NSUB 1..4096, level 5 or 7.3\n");
        return 2;
    }
    using namespace blocksim;
    const bench::CoupledSystem s = bench::makeSystem(bench::BlockKind::State, nsub);
    MatWriter writer(dir + "/plant.mat", level == "5" ? MatVersion::Level5 : MatVersion::Level73);
    writer.matrix("A", s.A);
    writer.matrix("B", s.B);
    writer.matrix("P", s.P);
    writer.matrix("R", s.R);
    writer.matrix("Q2ui", s.Q2ui);
    writer.matrix("N", s.Nvec);
    writer.matrix("M", s.Mvec);
    writer.close();
    const double bytes = 8.0 * static_cast<double>(s.A.size() + s.B.size() + s.P.size() + s.R.size() + s.Q2ui.size() +
                                                   s.Nvec.size() + s.Mvec.size());

    std::ofstream model(dir + "/plant.yaml");
    model << "# " << nsub
          << " stateblocks on one plant read from plant.mat\nstop_time: 0\nworkspace: {from: plant.mat}\nblocks:\n";
    std::string xs;
    std::string us;
    for (int i = 0; i < nsub; ++i) {
        const std::string name = "s" + std::to_string(i + 1);
        std::string x0;
        for (double v : s.initial[static_cast<std::size_t>(i)]) x0 += (x0.empty() ? "" : " ") + std::to_string(v);
        model << "  - {name: " << name << ", sfunction: stateblock, parameters: [A, B, P, R, Q2ui, N, M, " << i + 1
              << ", \"[" << x0 << "]\", 0, 0], inputs: [v, x, u]}\n";
        xs += (i == 0 ? "" : ", ") + name;
        us += (i == 0 ? "\"" : ", \"") + name + ":1\"";
    }
    model << "  - {name: v, constant: \"zeros(" << s.Mi << ",1)\"}\n";
    model << "  - {name: x, mux: [" << xs << "]}\n  - {name: u, mux: [" << us << "]}\nlog: [x, u]\n";
    std::printf("%s/plant.mat: %d subsystems, n = %d, m = %d, %.1f MiB of matrices\n", dir.c_str(), nsub, s.n, s.m,
                bytes / (1024.0 * 1024.0));
    return model ? 0 : 1;
}
