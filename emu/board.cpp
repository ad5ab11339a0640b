// The emulated board: a CPU engine (emu/cpu_engine.h; Unicorn's in
// emu/unicorn_engine.cpp) runs the board image; every peripheral access goes
// to the simulated chip, which the host build of the firmware uses too.
//
// Time is virtual: cycles = executed instructions x cpi + the cycles skipped
// while the firmware polls a status that only time can change. Instructions
// are counted per block of straight-line code, so a peripheral sees the
// CPU's time with at most one block's error; polling loops are a few
// instructions long. On an engine that counts cycles (the interpreter) its
// cycles take the place of instructions x cpi, exact at every access; the
// blocks still count instructions, for the statistics.
//
// One block hook does everything per block, and for most blocks only this:
// look the block up in a table indexed by its address (its length, state and
// instruction count, found when it was first seen), compare the count with
// the one at which run_until's target is reached, and add it. Blocks that
// need more (the vectors, a branch to itself, a counted loop's head, the boot
// ROM) are marked in the table and take the longer way.
//
// What the engine's stops leave (see its header):
// - A stop asked for from the block hook leaves the block unexecuted with the
//   PC at its start, so resuming from the PC is exact. One asked for from a
//   peripheral access ends the block right after that access, the PC
//   possibly still at the block's start: resuming would run the instructions
//   up to the access again. Only faults stop there; the idle stop a poll
//   finds waits for the next block (idle_reads).
// - The engine's debug hooks (before each instruction and RAM access) are on
//   only while a debugger's watchpoints are set: they slow every
//   instruction, and stops from the block hook then wait for the next
//   instruction, where the PC is exact (defer_stops).
#include "emu/board.h"
#include "emu/board_statistics.h"
#include "emu/boot_rom.h"
#include "emu/counted_loop.h"
#include "emu/cpu_engine.h"
#include "emu/debug_points.h"
#include "emu/internal.h"
#include "emu/memory_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

using internal::hex;

constexpr uint32_t pattern = 0xA5A5A5A5; // RAM at power-up and the unused stack
using boot_rom::iap_code;
constexpr uint32_t cpsr_reset = 0xD3; // supervisor mode, IRQ and FIQ masked, ARM state
constexpr uint16_t thumb_branch_to_self = 0xE7FE;
constexpr uint32_t arm_branch_to_self = 0xEAFFFFFE;

constexpr std::array<const char*, 8> vector_names = {
    "reset",
    "undefined instruction",
    "software interrupt",
    "prefetch abort",
    "data abort",
    "reserved",
    "IRQ",
    "FIQ",
};

const char* access_name(Cpu_access kind) {
    switch (kind) {
    case Cpu_access::read_unmapped:
        return "read of unmapped memory";
    case Cpu_access::write_unmapped:
        return "write to unmapped memory";
    case Cpu_access::fetch_unmapped:
        return "fetch from unmapped memory";
    case Cpu_access::write_protected:
        return "write to read-only memory";
    case Cpu_access::read_protected:
        return "read of unreadable memory";
    case Cpu_access::fetch_protected:
        return "fetch outside flash";
    case Cpu_access::other:
        break;
    }
    return "invalid memory access";
}

uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

using Register = Cpu_engine::Register;

} // namespace

// What the block hook knows of a block starting at a flash address, from
// the first time it ran with that length.
struct Block_info {
    enum class Kind : uint8_t {
        plain,  // count it
        vector, // an exception vector (or the reset fetch)
        halt,   // a branch to itself
        loop,   // the head of a counted loop: `loop` indexes Impl::loops
    };
    uint16_t size = 0; // bytes; 0 until seen
    uint16_t count = 0;
    uint16_t loop = 0;
    Kind kind = Kind::plain;
    uint8_t poll = 0; // 1 + index into Impl::polls once the block has polled
};

// A poll the chip once recognised in a block: the register and the answer
// it spun on. The same block reading that answer there twice in a row is
// that poll again, so time jumps at its second read instead of its third.
// (Once is not enough: the block may be a single look, as for a key
// between frames, rather than a loop.)
struct Poll_site {
    uint32_t address = 0;
    uint32_t value = 0;
};
constexpr size_t most_polls = 255;

// One slot per halfword of flash, zeroed lazily by the allocator.
struct Block_table {
    struct Free {
        void operator()(Block_info* p) const { std::free(p); }
    };
    std::unique_ptr<Block_info[], Free> slots;
    void clear() {
        slots.reset(static_cast<Block_info*>(std::calloc(sim::flash_size / 2, sizeof(Block_info))));
        if (!slots) {
            throw std::bad_alloc();
        }
    }
    Block_info& operator[](uint32_t address) { return slots[address / 2]; }
};

// A counted loop found at a block head, and how often it could not be skipped.
struct Loop_head {
    Counted_loop loop;
    uint32_t head = 0;
    uint32_t misses = 0;
    uint64_t skips = 0;
    // On an engine counting cycles: a pass's cycles, measured between two
    // arrivals at the head one pass apart (0 until measured).
    uint64_t seen_cycles = 0;
    uint64_t seen_instructions = 0;
    uint64_t pass_cycles = 0;
};
// A head whose state never fits (a poll on a peripheral looks like a loop
// over memory) is left alone after this many tries.
constexpr uint32_t loop_misses = 16;

struct Board::Impl final : Cpu_client {
    sim::Chip chip;
    Config config;
    std::unique_ptr<Cpu_engine> cpu;
    std::array<uint8_t, sim::ram_size> ram{};
    std::array<uint8_t, sim::boot_rom_size> boot_rom{};
    sim::Boot_loader loader{chip, ram};
    sim::Boot boot_state = sim::Boot::user_code;
    uint8_t* mapped_flash = nullptr;
    Memory_view memory{chip, mapped_flash, ram, boot_rom};

    uint64_t instructions = 0;
    uint64_t skipped = 0; // cycles jumped over while polling
    // The engine counts cycles (Cpu_engine::cycles): they are the time.
    bool counts_cycles = false;
    uint64_t engine_cycles = 0; // of the engines before this one (power cycles)
    uint64_t loop_cycles = 0;   // of counted-loop passes jumped over, on such an engine
    uint64_t stop_at = 0;       // run_until's target
    // The instruction count at which now() reaches stop_at; 0 once a stop is
    // requested or a poll found nothing to wait for, so that the next block
    // takes the hook's longer way.
    uint64_t limit = 0;
    Block_table blocks;
    std::vector<Loop_head> loops;
    std::vector<Poll_site> polls;
    uint64_t loop_passes_skipped = 0;
    uint32_t block = 0;         // start of the block being executed
    bool at_reset = true;       // the next block at 0 is the power-up fetch
    std::optional<Result> stop; // why the current run of the engine must end
    // A read found the firmware polling with nothing to wait for: how many
    // equal reads in a row the chip had counted then (0: none). The next
    // block stops the run unless the rest of this one changed that.
    int idle_reads = 0;
    Line_counts line_counts;

    // A debugger's points (debug section below). While watchpoints are set
    // the engine's debug hooks keep the PC exact, and stops wait for them.
    Debug_points points;
    bool debug_hooks = false; // the engine's instruction and RAM hooks are on
    bool stepping = false;
    bool drop_stepped_code = false;

    ~Impl() override { shut_down(); }

    bool defer_stops() const { return stepping || debug_hooks; }
    bool debugger_points() const { return defer_stops() || !points.breakpoints().empty(); }

    uint64_t now() const {
        if (counts_cycles) {
            return progress() + skipped;
        }
        return static_cast<uint64_t>(static_cast<double>(instructions) * config.cpi) + skipped;
    }
    // What `limit` is compared with: instructions, or the cycles the CPU
    // spent on an engine that counts them.
    uint64_t progress() const {
        return counts_cycles ? engine_cycles + loop_cycles + cpu->cycles() : instructions;
    }

    uint32_t reg(Register r) const { return cpu->reg(r); }
    void set_reg(Register r, uint32_t value) { cpu->set_reg(r, value); }

    // Only the first reason counts: a fault while stopping stays the fault.
    // The chip records the faults it raises itself (`recorded`).
    void request(Stop why, uint32_t pc, std::string message, bool recorded = false) {
        if (stop) {
            return;
        }
        if ((why == Stop::fault || why == Stop::halted) && !recorded) {
            sim::Event event;
            event.cycle = now();
            event.kind = why == Stop::fault ? sim::Event::Kind::fault : sim::Event::Kind::halt;
            event.text = message;
            chip.trace().record(std::move(event));
        }
        stop = Result{why, pc, std::move(message)};
        limit = 0;
        if (!defer_stops()) {
            cpu->stop();
        }
    }
    void fault(const std::string& what, bool recorded = false) {
        request(Stop::fault, block, what + " (in the block at " + hex(block) + ")", recorded);
    }
    // C++ exceptions must not cross Unicorn's C frames: every callback ends here.
    void fault(const std::exception& e) {
        fault(e.what(), dynamic_cast<const sim::Fault*>(&e) != nullptr);
    }

    // Brings the chip and the CPU to the same time: the chip may have moved on
    // by itself (an IAP call taking time), the CPU by executing.
    void sync() {
        uint64_t cpu = now();
        if (cpu > chip.now()) {
            chip.advance_to(cpu);
        } else if (chip.now() > cpu) {
            skip_cycles(chip.now() - cpu);
        }
    }

    void skip_cycles(uint64_t cycles) {
        skipped += cycles;
        set_limit();
    }

    // The least instruction count n with now() >= stop_at, by now()'s own
    // arithmetic; 0 while the next block must take the long way.
    void set_limit() {
        if (stop || idle_reads != 0 || stop_at <= skipped) {
            limit = 0;
            return;
        }
        uint64_t target = stop_at - skipped;
        if (counts_cycles) {
            limit = target;
            return;
        }
        auto cycles = [this](uint64_t n) {
            return static_cast<uint64_t>(static_cast<double>(n) * config.cpi);
        };
        double guess = std::ceil(static_cast<double>(target) / config.cpi);
        if (!(guess < 0x1p62)) {
            limit = UINT64_MAX;
            return;
        }
        uint64_t n = static_cast<uint64_t>(guess);
        while (n > 0 && cycles(n - 1) >= target) {
            --n;
        }
        while (cycles(n) < target) {
            ++n;
        }
        limit = n;
    }

    // The firmware polls a status only time can change: jump to the chip's
    // next event, but not past run_until's target.
    void skip_ahead() {
        uint64_t next = chip.next_event();
        if (next == sim::never) {
            idle_reads = chip.repeated_reads();
            set_limit();
            return;
        }
        uint64_t target = std::min(next, stop_at);
        uint64_t cpu = now();
        if (target > cpu) {
            skip_cycles(target - cpu);
        }
    }

    bool ram_range(uint32_t address, uint32_t length) const {
        return address >= sim::ram_base && length <= sim::ram_size &&
               address - sim::ram_base <= sim::ram_size - length;
    }

    void boot() {
        cpu = config.engine == Engine::interp ? make_interp_engine(*this)
                                              : make_unicorn_engine(*this);
        counts_cycles = config.engine == Engine::interp;
        for (const sim::Window& w : chip.windows()) {
            switch (w.kind) {
            case sim::Window::Kind::flash:
                map_flash();
                break;
            case sim::Window::Kind::ram:
                map_ram(w);
                break;
            case sim::Window::Kind::boot_rom:
                map_boot_rom(w);
                break;
            case sim::Window::Kind::peripheral:
                cpu->map_peripherals(w.base, w.size);
                break;
            }
        }
        set_reg(Register::cpsr, cpsr_reset);
        set_reg(Register::pc, 0);
        // A power cycle keeps what a debugger has set, armed in the new engine
        // when it first runs.
        debug_hooks = false;
        points.rearm();
        at_reset = true;
        block = 0;
        forget_code();
        boot_state = sim::boot_choice(chip);
        if (boot_state != sim::Boot::user_code) {
            loader.enter();
        }
    }

    // What the block table and the loop analysis know of the code.
    void forget_code() {
        blocks.clear();
        loops.clear();
        polls.clear();
    }

    // After a read: the chip says the firmware is polling, or this block
    // polled this register for this answer before.
    bool polling(uint32_t address, uint32_t value) {
        if (block >= sim::flash_size) {
            return chip.spinning();
        }
        Block_info& info = blocks[block];
        if (chip.spinning()) {
            if (info.poll == 0 && polls.size() < most_polls) {
                polls.emplace_back();
                info.poll = static_cast<uint8_t>(polls.size());
            }
            if (info.poll != 0) {
                polls[info.poll - 1u] = {address, value};
            }
            return true;
        }
        return info.poll != 0 && chip.repeated_reads() >= 2 &&
               polls[info.poll - 1u].address == address && polls[info.poll - 1u].value == value;
    }

    // Flash changed under the translated code and the block table.
    void flash_changed() {
        cpu->drop_code(0, sim::flash_size);
        forget_code();
    }

    // The boot loader's Go: the CPU starts where it said, in the state the
    // boot ROM leaves (supervisor mode, interrupts masked).
    void go(const sim::Isp_handler::Go& target) {
        boot_state = sim::Boot::user_code;
        set_reg(Register::cpsr, cpsr_reset | (target.thumb ? Cpu_engine::cpsr_thumb : 0));
        set_reg(Register::pc, target.address);
        at_reset = target.address == 0;
        block = target.address;
        flash_changed();
    }

    // The boot loader serves UART0 while the CPU, in the boot ROM, runs no
    // code of ours; time moves with the chip's events. Nothing when Go
    // started the CPU.
    std::optional<Result> run_loader(uint64_t until) {
        try {
            sync();
            sim::Boot_loader::Stop why = loader.run_until(until);
            sync();
            if (why == sim::Boot_loader::Stop::go) {
                go(*loader.handler().go());
                return std::nullopt;
            }
            return Result{why == sim::Boot_loader::Stop::idle ? Stop::idle : Stop::time,
                          sim::boot_rom_base,
                          {}};
        } catch (const std::exception& e) {
            request(Stop::fault, sim::boot_rom_base, std::string("boot loader: ") + e.what(),
                    dynamic_cast<const sim::Fault*>(&e) != nullptr);
            Result result = *stop;
            stop.reset();
            return result;
        }
    }

    void map_ram(const sim::Window& w) {
        if (w.base != sim::ram_base || w.size != ram.size()) {
            throw std::logic_error("emu: the chip's RAM is not 32 kB at 0x40000000");
        }
        for (size_t i = 0; i < ram.size(); i += 4) {
            std::memcpy(&ram[i], &pattern, 4);
        }
        cpu->map_ram(w.base, ram);
    }

    // The boot ROM's IAP entry: the hook does the work, then `bx lr` returns.
    void map_boot_rom(const sim::Window& w) {
        if (w.size != boot_rom.size()) {
            throw std::logic_error("emu: the chip's boot ROM page is not 4 kB");
        }
        boot_rom::fill(boot_rom, w.base);
        cpu->map_rom(w.base, boot_rom);
    }

    void map_flash() {
        auto& flash = chip.flash();
        if (flash.size() != sim::flash_size) {
            throw std::logic_error("emu: the chip's flash is not 512 kB");
        }
        mapped_flash = flash.data();
        cpu->map_flash(flash);
    }

    void shut_down() {
        if (cpu) {
            engine_cycles += cpu->cycles();
        }
        cpu.reset();
        mapped_flash = nullptr;
    }

    bool branches_to_itself(uint32_t address, uint32_t size, bool thumb) const {
        if (address >= sim::flash_size - 4) {
            return false;
        }
        const uint8_t* code = mapped_flash + address;
        if (thumb) {
            return size == 2 && (code[0] | code[1] << 8) == thumb_branch_to_self;
        }
        return size == 4 && load32(code) == arm_branch_to_self;
    }

    void block_starts(uint32_t address, uint32_t size) override {
        block = address;
        if (address < sim::flash_size) {
            const Block_info& info = blocks[address];
            if (info.size == size && info.kind == Block_info::Kind::plain && progress() < limit) {
                instructions += info.count;
                return;
            }
        }
        block_the_long_way(size);
    }

    void block_the_long_way(uint32_t size) {
        if (stop) {
            return;
        }
        if (idle_reads != 0) {
            bool still = chip.repeated_reads() >= idle_reads && chip.next_event() == sim::never;
            idle_reads = 0;
            if (still) {
                request(Stop::idle, block, {});
                return;
            }
        }
        if (block >= sim::flash_size) {
            boot_rom_block(size);
            return;
        }
        Block_info& info = blocks[block];
        if (info.size != size) {
            info = describe(size);
        }
        // Passes jumped over would pass a debugger's points by unseen.
        if (info.kind == Block_info::Kind::loop && !debugger_points()) {
            skip_loop(info);
        }
        if (progress() >= limit) {
            set_limit();
            if (progress() >= limit) {
                request(Stop::time, block, {});
                return;
            }
        }
        if (info.kind == Block_info::Kind::halt) {
            request(Stop::halted, block, "board halted at " + hex(block) + " (branch to itself)");
            return;
        }
        if (info.kind == Block_info::Kind::vector && !entered_vector()) {
            return;
        }
        instructions += info.count;
    }

    // The block at `block` as first seen with this length: its state is read
    // once here, not on every run of it.
    Block_info describe(uint32_t size) {
        bool thumb = reg(Register::cpsr) & Cpu_engine::cpsr_thumb;
        Block_info info;
        info.size = static_cast<uint16_t>(size);
        info.count = static_cast<uint16_t>(thumb ? size / 2 : size / 4);
        if (block < 8 * 4) {
            info.kind = Block_info::Kind::vector;
        } else if (branches_to_itself(block, size, thumb)) {
            info.kind = Block_info::Kind::halt;
        } else if (thumb && config.counted_loops) {
            for (size_t i = 0; i < loops.size(); ++i) {
                if (loops[i].head == block) {
                    info.kind = Block_info::Kind::loop;
                    info.loop = static_cast<uint16_t>(i);
                }
            }
            if (info.kind == Block_info::Kind::plain && loops.size() < UINT16_MAX) {
                auto loop = Counted_loop::find({mapped_flash, sim::flash_size}, block);
                if (loop) {
                    info.kind = Block_info::Kind::loop;
                    info.loop = static_cast<uint16_t>(loops.size());
                    loops.push_back({*loop, block});
                }
            }
        }
        return info;
    }

    // At a counted loop's head: jump over the passes that end before both the
    // loop's exit and run_until's target, as if they had run. The pass jumped
    // to always runs on the CPU before the run can stop: it rewrites what the
    // jump leaves as it was (the flags, a copy the pass overwrites first).
    void skip_loop(Block_info& info) {
        Loop_head& l = loops[info.loop];
        uint64_t length = l.loop.pass_length();
        // On an engine counting cycles a pass costs what the last one run cost.
        uint64_t cost = length;
        if (counts_cycles) {
            if (l.seen_cycles != 0 && instructions == l.seen_instructions + length) {
                l.pass_cycles = progress() - l.seen_cycles;
            }
            l.seen_cycles = progress();
            l.seen_instructions = instructions;
            cost = l.pass_cycles;
        }
        // With a debugger's points set every pass runs, so that a breakpoint
        // or watchpoint inside a busy wait is hit on each pass.
        uint64_t done = progress();
        if (debugger_points() || done >= limit || cost == 0 || (limit - done) / cost < 2) {
            return;
        }
        Counted_loop::Registers r = cpu->general();
        uint64_t passes = l.loop.skip(r, ram, sim::ram_base, (limit - done) / cost - 1);
        if (passes == 0) {
            if (l.skips == 0 && ++l.misses >= loop_misses) {
                info.kind = Block_info::Kind::plain;
            }
            return;
        }
        ++l.skips;
        cpu->set_general(r);
        instructions += passes * length;
        loop_passes_skipped += passes;
        if (counts_cycles) {
            loop_cycles += passes * cost;
            l.seen_cycles = progress();
            l.seen_instructions = instructions;
        }
    }

    // The reset fetch counts; any other entry into a vector is a fault.
    bool entered_vector() {
        if (block == 0 && at_reset) {
            at_reset = false;
            return true;
        }
        if (block % 4 != 0) {
            return true;
        }
        uint32_t from = reg(Register::lr);
        request(Stop::fault, block,
                std::string(vector_names[block / 4]) + " vector entered at " + hex(block) +
                    " (LR " + hex(from) + ")");
        return false;
    }

    void boot_rom_block(uint32_t size) {
        if (progress() >= limit) {
            set_limit();
            if (progress() >= limit) {
                request(Stop::time, block, {});
                return;
            }
        }
        if (block != iap_code) {
            fault("fetch from the boot ROM at " + hex(block) +
                  ", where only the IAP entry is modelled");
            return;
        }
        if (!(reg(Register::cpsr) & Cpu_engine::cpsr_thumb)) {
            fault("IAP entry called in ARM state (its address is " + hex(sim::iap_entry) +
                  ", Thumb)");
            return;
        }
        if (iap_watched()) {
            return;
        }
        iap();
        if (!stop) {
            instructions += size / 2;
        }
    }

    void iap() {
        std::string error;
        std::optional<boot_rom::Call> call = boot_rom::read_call(
            reg(Register::r0), reg(Register::r1), ram, {mapped_flash, sim::flash_size}, error);
        if (!call) {
            fault(error);
            return;
        }
        auto read_ram = [this](uint32_t address, uint8_t* out, uint32_t length) {
            if (!ram_range(address, length)) {
                return false;
            }
            std::memcpy(out, &ram[address - sim::ram_base], length);
            return true;
        };
        try {
            sync();
            auto result = chip.iap(call->command, read_ram);
            sync();
            if (!chip.powered()) { // inside the call: the firmware never sees its end
                flash_changed();
                request(Stop::power_cut, block, {});
                return;
            }
            boot_rom::write_result(ram, call->result_at, result);
        } catch (const std::exception& e) {
            fault(e);
            return;
        }
        flash_changed();
    }

    uint32_t peripheral_read(uint32_t address, unsigned size) override {
        uint32_t value = read(address, size);
        if (config.read_log) {
            config.read_log->push_back(value);
        }
        return value;
    }

    uint32_t read(uint32_t address, unsigned size) {
        auto& b = *this;
        if (b.stop) {
            return 0;
        }
        if (b.debug_hooks && b.watch_hit(address, size, false)) {
            return 0;
        }
        try {
            b.sync();
            uint32_t value = b.chip.read(address, size);
            if (b.polling(address, value)) {
                b.skip_ahead();
            }
            return value;
        } catch (const std::exception& e) {
            b.fault(e);
            return 0;
        }
    }

    void peripheral_write(uint32_t address, unsigned size, uint32_t value) override {
        if (stop) {
            return;
        }
        if (debug_hooks && watch_hit(address, size, true)) {
            return;
        }
        try {
            sync();
            chip.write(address, size, value);
        } catch (const std::exception& e) {
            fault(e);
        }
    }

    void invalid_access(Cpu_access kind, uint32_t address, unsigned size) override {
        std::string what = std::string(access_name(kind)) + " at " + hex(address);
        bool fetch = kind == Cpu_access::fetch_unmapped || kind == Cpu_access::fetch_protected;
        if (!fetch) {
            what += " (" + std::to_string(size) + " bytes)";
        }
        if (fetch) {
            request(Stop::fault, address, what);
        } else {
            fault(what);
        }
    }

    void exception(const char* name) override { fault(std::string(name) + " raised"); }

    // A cut stops the run at its cycle (inside an IAP call, where that call
    // is); the board then stays dead until power_cycle().
    Result run_until(uint64_t until) {
        if (!chip.powered()) {
            return Result{Stop::power_cut, reg(Register::pc), {}};
        }
        Result result = run_powered(std::min(until, chip.power_cut()));
        if (chip.power_cut() <= now()) {
            chip.advance_to(now()); // the cut is due: let it happen
        }
        if (!chip.powered() && result.why != Stop::fault) {
            result = Result{Stop::power_cut, result.pc, {}};
        }
        return result;
    }

    Result run_powered(uint64_t until) {
        Line_counts::Counting counting(line_counts, chip.trace());
        if (boot_state != sim::Boot::user_code) {
            if (std::optional<Result> result = run_loader(until)) {
                return *result;
            }
        }
        stop_at = until;
        stop.reset();
        set_limit();
        arm_points();
        if (drop_stepped_code) {
            cpu->drop_all_code();
            drop_stepped_code = false;
        }
        while (!stop) {
            if (now() >= until) {
                stop = Result{Stop::time, reg(Register::pc), {}};
                break;
            }
            start(0);
        }
        return finish();
    }

    // One run of the engine from the PC, for at most `count` instructions (0:
    // no limit), and what ended it when no hook said.
    void start(size_t count) {
        if (chip.flash().data() != mapped_flash) {
            map_flash();
        }
        uint32_t pc = reg(Register::pc);
        uint32_t thumb = reg(Register::cpsr) & Cpu_engine::cpsr_thumb ? 1 : 0;
        Cpu_engine::End end = cpu->run(pc | thumb, count);
        bool failed = end.why == Cpu_engine::End::Why::undefined_instruction ||
                      end.why == Cpu_engine::End::Why::error;
        if (failed && !stop) {
            uint32_t at = reg(Register::pc);
            std::string what = end.why == Cpu_engine::End::Why::undefined_instruction
                                   ? "undefined instruction at " + hex(at)
                                   : end.what + " at " + hex(at);
            request(Stop::fault, at, what);
        }
        if (stop && stop->why == Stop::watchpoint) {
            points.undo_watched_write(ram);
            stop->pc = reg(Register::pc);
        } else if (!stop && count == 0 && !points.breakpoints().empty()) {
            stop = Result{Stop::breakpoint, reg(Register::pc), {}};
        }
    }

    Result finish() {
        Result result = *stop;
        stop.reset();
        idle_reads = 0;
        if (result.why == Stop::time || result.why == Stop::idle) {
            result.pc = reg(Register::pc);
        }
        try {
            sync();
            if (result.why == Stop::halted || result.why == Stop::fault) {
                drain();
            }
        } catch (const std::exception& e) {
            if (result.why != Stop::fault) {
                result = Result{Stop::fault, result.pc, e.what()};
            }
        }
        return result;
    }

    // ---- The debugger's side (Board's debug section) ----

    Result step() {
        Line_counts::Counting counting(line_counts, chip.trace());
        stop_at = sim::never;
        stop.reset();
        set_limit();
        if (boot_state != sim::Boot::user_code) {
            // The boot loader is the ROM's, not code a debugger steps through.
            return Result{Stop::stepped, reg(Register::pc), {}};
        }
        arm_points();
        uint64_t before = instructions;
        uint32_t pc = reg(Register::pc);
        // A breakpoint where the step starts would end it before the
        // instruction; it is lifted for the step.
        bool lifted = points.breakpoint_at(pc);
        if (lifted) {
            cpu->set_breakpoints(points.breakpoints_but(pc));
        }
        stepping = true;
        start(1);
        stepping = false;
        if (lifted) {
            cpu->set_breakpoints(points.breakpoints());
        }
        // Block hooks counted whole blocks; a step is one instruction, none
        // when a watchpoint stopped it first.
        bool watched = stop && stop->why == Stop::watchpoint;
        instructions = before + (watched ? 0 : 1);
        // What Unicorn translated for a counted run carries its counting:
        // dropped before the next run, not between steps.
        drop_stepped_code = true;
        if (!stop || stop->why == Stop::time || stop->why == Stop::idle) {
            stop = Result{Stop::stepped, reg(Register::pc), {}};
        }
        return finish();
    }

    void arm_points() {
        if (points.take_changed()) {
            cpu->set_breakpoints(points.breakpoints());
            debug_hooks = points.watching();
            cpu->debug_hooks(debug_hooks);
        }
    }

    // Stops deferred while the instruction hook is in are made here, before
    // the instruction executes, with the PC exact.
    void instruction() override {
        if (stop) {
            cpu->stop();
        }
    }

    void ram_access(bool write, uint32_t address, unsigned size) override {
        if (stop) {
            return;
        }
        if (watch_hit(address, size, write) && write && ram_range(address, size)) {
            // The hook runs before the store lands; the stop comes after it.
            points.keep_old(ram, address, size);
        }
    }

    void watch_stop(const Watchpoint& w, uint32_t address) {
        stop = Result{Stop::watchpoint, 0, {}};
        stop->data_address = std::max(address, w.address);
        stop->watch = w.kind;
    }

    // A stop from inside an access abandons the instruction, which runs again
    // on resume: GDB expects the stop before the access, and steps over it
    // with the watchpoint lifted.
    bool watch_hit(uint32_t address, unsigned size, bool write) {
        const Watchpoint* w = points.watched(address, size, write);
        if (w) {
            watch_stop(*w, address);
            cpu->stop();
        }
        return w != nullptr;
    }

    // The boot ROM reads the command table, writes the result table and, to
    // program flash, reads the RAM it copies, all as CPU accesses on the
    // chip: a watchpoint there stops the CPU at the IAP entry, before the
    // call. The stop waits for the instruction hook, which is in whenever
    // watchpoints are.
    bool iap_watched() {
        if (!debug_hooks) {
            return false;
        }
        const Watchpoint* w = nullptr;
        uint32_t at = 0;
        for (const boot_rom::Access& a :
             boot_rom::accesses(reg(Register::r0), reg(Register::r1), ram)) {
            if ((w = points.watched(a.address, a.length, a.write))) {
                at = a.address;
                break;
            }
        }
        if (w) {
            watch_stop(*w, at);
        }
        return w != nullptr;
    }

    // The debugger's register numbers are the engine's: r0..r15, then CPSR.
    static Register cpu_register_number(int n) {
        if (n < 0 || n > static_cast<int>(Register::cpsr)) {
            throw std::out_of_range("emu: no CPU register " + std::to_string(n));
        }
        return static_cast<Register>(n);
    }
    uint32_t cpu_register(int n) const { return reg(cpu_register_number(n)); }
    void set_cpu_register(int n, uint32_t value) { set_reg(cpu_register_number(n), value); }

    // A stopped CPU does not stop the UARTs: what the firmware queued before
    // halting still reaches the line, as on the board. Time moves on by the
    // longest a full transmitter (FIFO and shift register) takes to empty at
    // 115,200 baud, past `until` if need be, so that every caller sees those
    // bytes; the CPU spins meanwhile and touches nothing.
    void drain() {
        constexpr uint64_t drain_cycles = 17 * 10 * 16 * 32;
        skip_cycles(drain_cycles);
        sync();
    }

    Stats stats() {
        Stats s;
        s.cycles = now();
        s.instructions = instructions;
        s.loop_passes_skipped = loop_passes_skipped;
        s.stack_high_water = stack_high_water(ram, pattern);
        line_counts.fill(s);
        return s;
    }
};

Board::Board(const Image& image, Config config, const std::vector<uint8_t>* flash)
    : impl_(new Impl) {
    if (!(config.cpi > 0)) {
        throw std::invalid_argument("emu: cycles per instruction must be positive");
    }
    if (image.bytes.size() > sim::flash_size) {
        throw std::invalid_argument("emu: the image is larger than the flash");
    }
    auto& memory = impl_->chip.flash();
    if (flash) {
        if (flash->size() != sim::flash_size) {
            throw std::invalid_argument("emu: the flash contents must be exactly 512 kB");
        }
        memory = *flash;
    }
    std::copy(image.bytes.begin(), image.bytes.end(), memory.begin());
    impl_->config = config;
    impl_->chip.drive_input(sim::boot_pin.port, sim::boot_pin.pin, !config.boot_pin_low);
    impl_->boot();
    impl_->chip.drive_input(sim::boot_pin.port, sim::boot_pin.pin, true);
}

Board::~Board() = default;

sim::Chip& Board::chip() {
    return impl_->chip;
}

Board::Result Board::run_until(uint64_t until) {
    return impl_->run_until(until);
}

uint64_t Board::now() const {
    return impl_->now();
}

void Board::power_cycle() {
    reset(false);
}

void Board::reset(bool into_boot_loader) {
    impl_->shut_down();
    impl_->chip.reset();
    impl_->chip.drive_input(sim::boot_pin.port, sim::boot_pin.pin, !into_boot_loader);
    impl_->boot();
    impl_->chip.drive_input(sim::boot_pin.port, sim::boot_pin.pin, true);
}

sim::Boot Board::boot_state() const {
    return impl_->boot_state;
}

Stats Board::stats() const {
    return impl_->stats();
}

std::array<uint32_t, 17> Board::registers() const {
    std::array<uint32_t, 17> r{};
    for (size_t i = 0; i < r.size(); ++i) {
        r[i] = impl_->cpu_register(static_cast<int>(i));
    }
    return r;
}

const std::array<uint8_t, sim::ram_size>& Board::ram() const {
    return impl_->ram;
}

uint32_t Board::cpu_register(int n) const {
    return impl_->cpu_register(n);
}

void Board::set_cpu_register(int n, uint32_t value) {
    impl_->set_cpu_register(n, value);
}

size_t Board::read_memory(uint32_t address, uint8_t* out, size_t length) {
    return impl_->memory.read(address, out, length);
}

bool Board::write_memory(uint32_t address, const uint8_t* data, size_t length) {
    return impl_->memory.write(address, data, length);
}

void Board::set_breakpoints(const std::vector<uint32_t>& addresses) {
    impl_->points.set_breakpoints(addresses);
}

void Board::set_watchpoints(const std::vector<Watchpoint>& points) {
    impl_->points.set_watchpoints(points);
}

Board::Result Board::step() {
    return impl_->step();
}

} // namespace emu
