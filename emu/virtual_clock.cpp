// The emulated board's time (emu/virtual_clock.h): the long way of a block,
// the target's instruction count, polls and counted loops.
#include "emu/virtual_clock.h"

#include <algorithm>
#include <cmath>

#include "emu/internal.h"

namespace emu {

namespace {

using Register = Cpu_engine::Register;

constexpr uint16_t thumb_branch_to_self = 0xE7FE;
constexpr uint32_t arm_branch_to_self = 0xEAFFFFFE;
// The vectors: eight words from address 0.
constexpr uint32_t vectors_end = 8 * 4;
// A head whose state never fits (a poll on a peripheral looks like a loop
// over memory) is left alone after this many tries.
constexpr uint32_t loop_misses = 16;

} // namespace

void Virtual_clock::skip_cycles(uint64_t cycles) {
    skipped_ += cycles;
    set_limit();
}

// The least instruction count n with now() >= stop_at_, by now()'s own
// arithmetic; 0 while the next block must take the long way.
void Virtual_clock::set_limit() {
    if (stop_ || idle_reads_ != 0 || stop_at_ <= skipped_) {
        limit_ = 0;
        return;
    }
    uint64_t target = stop_at_ - skipped_;
    if (counts_cycles_) {
        limit_ = target;
        return;
    }
    auto cycles = [this](uint64_t n) {
        return static_cast<uint64_t>(static_cast<double>(n) * config_.cpi);
    };
    double guess = std::ceil(static_cast<double>(target) / config_.cpi);
    if (!(guess < 0x1p62)) {
        limit_ = UINT64_MAX;
        return;
    }
    uint64_t n = static_cast<uint64_t>(guess);
    while (n > 0 && cycles(n - 1) >= target) {
        --n;
    }
    while (cycles(n) < target) {
        ++n;
    }
    limit_ = n;
}

bool Virtual_clock::idle() {
    if (idle_reads_ == 0) {
        return false;
    }
    bool still = chip_.repeated_reads() >= idle_reads_ && chip_.next_event() == sim::never;
    idle_reads_ = 0;
    return still;
}

void Virtual_clock::forget_code() {
    blocks_.clear();
    loops_.clear();
    polls_.clear();
}

Block_info& Virtual_clock::arrive(uint32_t block, uint32_t size, bool skip_loops) {
    Block_info& info = blocks_[block];
    if (info.size != size) {
        info = describe(block, size);
    }
    if (info.kind == Block_info::Kind::loop && skip_loops) {
        skip_loop(info);
    }
    return info;
}

// The block at `block` as first seen with this length: its state is read
// once here, not on every run of it.
Block_info Virtual_clock::describe(uint32_t block, uint32_t size) {
    bool thumb = cpu_->reg(Register::cpsr) & Cpu_engine::thumb_bit;
    Block_info info;
    info.size = static_cast<uint16_t>(size);
    info.count = static_cast<uint16_t>(thumb ? size / 2 : size / 4);
    if (block < vectors_end) {
        info.kind = Block_info::Kind::vector;
    } else if (branches_to_itself(block, size, thumb)) {
        info.kind = Block_info::Kind::halt;
    } else if (thumb && config_.counted_loops) {
        for (size_t i = 0; i < loops_.size(); ++i) {
            if (loops_[i].head == block) {
                info.kind = Block_info::Kind::loop;
                info.loop = static_cast<uint16_t>(i);
            }
        }
        if (info.kind == Block_info::Kind::plain && loops_.size() < UINT16_MAX) {
            auto loop = Counted_loop::find(memory_.flash(), block);
            if (loop) {
                info.kind = Block_info::Kind::loop;
                info.loop = static_cast<uint16_t>(loops_.size());
                loops_.push_back({*loop, block});
            }
        }
    }
    return info;
}

bool Virtual_clock::branches_to_itself(uint32_t address, uint32_t size, bool thumb) const {
    if (address >= sim::flash_size - 4) {
        return false;
    }
    const uint8_t* code = memory_.flash().data() + address;
    if (thumb) {
        return size == 2 && internal::load_le(code, 2) == thumb_branch_to_self;
    }
    return size == 4 && internal::load_le(code, 4) == arm_branch_to_self;
}

// At a counted loop's head: jump over the passes that end before both the
// loop's exit and the run's target, as if they had run. The pass jumped to
// always runs on the CPU before the run can stop: it rewrites what the jump
// leaves as it was (the flags, a copy the pass overwrites first).
void Virtual_clock::skip_loop(Block_info& info) {
    Loop_head& l = loops_[info.loop];
    uint64_t length = l.loop.pass_length();
    // On an engine counting cycles a pass costs what the last one run cost.
    uint64_t cost = length;
    if (counts_cycles_) {
        if (l.seen_cycles != 0 && instructions_ == l.seen_instructions + length) {
            l.pass_cycles = progress() - l.seen_cycles;
        }
        l.seen_cycles = progress();
        l.seen_instructions = instructions_;
        cost = l.pass_cycles;
    }
    uint64_t done = progress();
    if (done >= limit_ || cost == 0 || (limit_ - done) / cost < 2) {
        return;
    }
    Counted_loop::Registers r = cpu_->general();
    uint64_t passes = l.loop.skip(r, memory_.ram(), sim::ram_base, (limit_ - done) / cost - 1);
    if (passes == 0) {
        if (l.skips == 0 && ++l.misses >= loop_misses) {
            info.kind = Block_info::Kind::plain;
        }
        return;
    }
    ++l.skips;
    cpu_->set_general(r);
    instructions_ += passes * length;
    loop_passes_skipped_ += passes;
    if (counts_cycles_) {
        loop_cycles_ += passes * cost;
        l.seen_cycles = progress();
        l.seen_instructions = instructions_;
    }
}

} // namespace emu
