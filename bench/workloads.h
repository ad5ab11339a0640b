// The emulator's speed workloads: what the board does most (start-up, the idle
// command loop, streaming, the menu), each from power-up with the settings it
// needs, timed over its own part only.
//
// This file and workloads.cpp build against the emulator library of this
// tree and against that of the first emulator (bench/first_emulator.sh), so
// they use only what both offer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/board.h"

namespace bench {

struct Measured {
    double virtual_seconds = 0; // of the timed part
    double wall_seconds = 0;    // CPU seconds of the thread that ran it (cpu_seconds)
    uint64_t instructions = 0;  // executed (or run in closed form) in the timed part
    std::string error;          // empty when the workload ran as meant
    // With recording on (this tree only): every peripheral read's answer from
    // power-up, where the timed part starts in that list, and the
    // instruction counts at its start and end.
    std::vector<uint32_t> reads;
    size_t reads_at_start = 0;
    uint64_t instructions_at_start = 0;
    uint64_t instructions_at_end = 0;
    uint32_t settings = 0; // the word in the settings sector
    // The CPU (r0..r15, CPSR) and RAM where the timed part starts (this tree
    // only; empty RAM when the part starts at power-up).
    std::array<uint32_t, 17> registers_at_start{};
    std::vector<uint8_t> ram_at_start;
};

// The CPU time this thread has used: the figures are taken in it, so that a
// busy machine (other processes, the benchmark's own threads) moves them
// less than the wall clock.
double cpu_seconds();

std::vector<std::string> workload_names();
// This tree only: the workloads run on the interpreter (--cpu interp) while
// set, on Unicorn otherwise.
void run_on_interpreter(bool on);
Measured run_workload(const emu::Image& image, size_t index, bool record);
// The workload run again and again until its timed parts come to at least
// `least_seconds` of virtual time, their figures summed: one round of the
// speed table, long enough that the CPU clock's grain and a short stall of
// the machine weigh little.
Measured run_workload_for(const emu::Image& image, size_t index, double least_seconds);

// The settings word for `channels` channels (in frame order) at `rate` Hz,
// binary or ASCII, auto run on or off, on the wired port; and a flash that
// holds it.
uint32_t settings_for(int channels, bool ascii, int rate, bool auto_run);
std::vector<uint8_t> flash_with(uint32_t word);

// What the board sent after its start-up line; empty while that line is incomplete.
std::string after_banner(const std::string& out);

} // namespace bench
