// The speed workloads on the first emulator's library, built by
// bench/first_emulator.sh from that commit: for the workload numbered
// INDEX, run until its timed parts come to SECONDS of virtual time, one line
// "cpu-seconds virtual-seconds instructions [error]" for vane-bench.
#include <cstdio>
#include <string>

#include "bench/workloads.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE INDEX SECONDS\n", argv[0]);
        return 1;
    }
    std::string error;
    auto image = emu::load_image(argv[1], error);
    if (!image) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    size_t index = std::stoul(argv[2]);
    if (index >= bench::workload_names().size()) {
        std::fprintf(stderr, "no workload %zu\n", index);
        return 1;
    }
    bench::Measured m = bench::run_workload_for(*image, index, std::stod(argv[3]));
    std::printf("%.6f %.6f %llu %s\n", m.wall_seconds, m.virtual_seconds,
                static_cast<unsigned long long>(m.instructions), m.error.c_str());
    return 0;
}
