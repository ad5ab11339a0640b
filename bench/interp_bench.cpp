// vane-interp-bench: guest instructions per second of the ARMv4T interpreter
// (emu/interp) beside bare Unicorn on the same code, per workload, and the
// ratio. Each workload is a counted loop in flash that both engines run to
// the same exit: Unicorn with no hook (its fastest: it stops at the exit
// address), the interpreter through its ordinary run loop. Peripheral reads
// go to a callback on both sides that answers a constant. The timings are
// paired: the engines alternate, and the median of each is reported.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/interp/cpu.h"

namespace {

using wall_clock = std::chrono::steady_clock;

constexpr uint32_t code_at = 0x1000;
constexpr uint32_t ram = emu::interp::ram_base;
constexpr uint32_t ram_size = 32 * 1024;
constexpr uint32_t flash_size = 512 * 1024;
constexpr uint32_t device = 0xE0000000;    // a peripheral window
constexpr uint32_t exit_jump = 0xE3A0F203; // mov pc, #0x30000000: where nothing is
constexpr int pairs = 5;

struct Workload {
    const char* name;
    bool thumb;
    std::vector<uint32_t> loop; // the body, ending in the branch back
    uint32_t iterations;
};

// r0 counts down; r9 points at RAM or at the peripheral.
const std::array<Workload, 4> workloads = {{
    {"ARM arithmetic",
     false,
     {0xE0811002, 0xE0222181, 0xE0433121, 0xE1844003, 0xE00552E4, 0xE1A060C5, 0xE0977006,
      0xE0A88007, 0xE2500001, 0x1AFFFFF5},
     20'000'000},
    {"Thumb arithmetic",
     true,
     {0x1889, 0x404A, 0x00CB, 0x1A9B, 0x431C, 0x08A5, 0x186D, 0x1C2E, 0x3801, 0xD1F5},
     20'000'000},
    {"ARM loads and stores",
     false,
     {0xE5991000, 0xE2811001, 0xE5891004, 0xE899003C, 0xE989003C, 0xE2500001, 0x1AFFFFF8},
     10'000'000},
    {"ARM peripheral reads", false, {0xE5991000, 0xE2500001, 0x1AFFFFFC}, 5'000'000},
}};

struct Constant_bus : emu::interp::Bus {
    uint32_t read(uint32_t, unsigned) override { return 0x55; }
    void write(uint32_t, unsigned, uint32_t) override {}
};

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

uint64_t on_read(uc_engine*, uint64_t, unsigned, void*) {
    return 0x55;
}
void on_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}

// The flash of a workload: its loop at code_at, then (from Thumb, by
// `bx pc`) the exit; `exit_at` is where the exit is, `extra` how many
// instructions run between the loop and it.
std::vector<uint8_t> flash_of(const Workload& w, uint32_t& exit_at, uint64_t& extra) {
    std::vector<uint8_t> flash(flash_size, 0);
    unsigned width = w.thumb ? 2 : 4;
    uint32_t at = code_at;
    auto put = [&](uint32_t value, unsigned n) {
        std::memcpy(&flash[at], &value, n);
        at += n;
    };
    for (uint32_t unit : w.loop) {
        put(unit, width);
    }
    extra = 0;
    if (w.thumb) {
        if (at % 4 != 0) {
            put(0x46C0, 2); // nop
            ++extra;
        }
        put(0x4778, 2); // bx pc
        put(0x46C0, 2);
        ++extra;
    }
    exit_at = at;
    put(exit_jump, 4);
    return flash;
}

double seconds_since(wall_clock::time_point start) {
    return std::chrono::duration<double>(wall_clock::now() - start).count();
}

double run_interpreter(const Workload& w, std::vector<uint8_t> flash, uint64_t instructions) {
    std::vector<uint8_t> memory(ram_size, 0);
    Constant_bus bus;
    emu::interp::Cpu cpu({flash, memory}, bus);
    cpu.set_memory_accelerator(2, 3);
    cpu.set_cpsr(0x1F | (w.thumb ? emu::interp::cpsr_t : 0));
    cpu.set_reg(0, w.iterations);
    cpu.set_reg(9, w.name == workloads[3].name ? device : ram + 0x100);
    cpu.set_reg(15, code_at);
    auto start = wall_clock::now();
    emu::interp::Result r = cpu.run(UINT64_MAX);
    double seconds = seconds_since(start);
    if (r.why != emu::interp::Stop::fetch_fault || r.executed != instructions + 1) {
        throw std::runtime_error(std::string("interpreter: ") + w.name + " ran " +
                                 std::to_string(r.executed) + " instructions");
    }
    return seconds;
}

double run_unicorn(const Workload& w, std::vector<uint8_t> flash, uint32_t exit_at) {
    std::vector<uint8_t> memory(ram_size, 0);
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "set CPU model");
    check(uc_mem_map_ptr(uc, 0, flash_size, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash");
    check(uc_mem_map_ptr(uc, ram, ram_size, UC_PROT_READ | UC_PROT_WRITE, memory.data()),
          "map RAM");
    check(uc_mmio_map(uc, device, 0x1000, on_read, nullptr, on_write, nullptr), "map device");
    uint32_t v = 0x1F;
    check(uc_reg_write(uc, UC_ARM_REG_CPSR, &v), "write CPSR");
    v = w.iterations;
    check(uc_reg_write(uc, UC_ARM_REG_R0, &v), "write r0");
    v = w.name == workloads[3].name ? device : ram + 0x100;
    check(uc_reg_write(uc, UC_ARM_REG_R9, &v), "write r9");
    auto start = wall_clock::now();
    check(uc_emu_start(uc, code_at | (w.thumb ? 1 : 0), exit_at, 0, 0), "run");
    double seconds = seconds_since(start);
    uint32_t r0 = 1;
    check(uc_reg_read(uc, UC_ARM_REG_R0, &r0), "read r0");
    uc_close(uc);
    if (r0 != 0) {
        throw std::runtime_error(std::string("unicorn: ") + w.name + " did not finish");
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    try {
        std::printf("%-24s %14s %14s %8s\n", "workload", "interp M/s", "Unicorn M/s", "ratio");
        for (const Workload& w : workloads) {
            uint32_t exit_at = 0;
            uint64_t extra = 0;
            std::vector<uint8_t> flash = flash_of(w, exit_at, extra);
            uint64_t instructions = uint64_t{w.iterations} * w.loop.size() + extra;
            std::vector<double> interp, unicorn;
            for (int i = 0; i < pairs; ++i) {
                interp.push_back(run_interpreter(w, flash, instructions));
                unicorn.push_back(run_unicorn(w, flash, exit_at));
            }
            double n = static_cast<double>(instructions) / 1e6;
            double a = n / median(interp);
            double b = n / median(unicorn);
            std::printf("%-24s %14.1f %14.1f %7.2fx\n", w.name, a, b, a / b);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vane-interp-bench: %s\n", e.what());
        return 1;
    }
}
