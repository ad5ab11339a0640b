// The CPU engine on the ARMv4T interpreter (emu/interp/cpu.h), behind the
// same interface as Unicorn's (emu/cpu_engine.h): flash and RAM are the
// interpreter's own arrays, the boot ROM page is fetched through its bus, and
// every other access goes to the board.
//
// Blocks: the board counts per block of straight-line code, told before the
// block runs. The first time code at an address starts a block, the block's
// length is found by reading ahead to the first instruction that may leave
// straight-line code (a branch, a write to the PC, an exception, a status
// register write) and kept per halfword; the interpreter then runs that many
// instructions and also ends the run at any branch it takes on the way (an
// exception inside the block), so the next block is always announced.
//
// Debug hooks: instruction() before every instruction, and RAM accesses sent
// through the bus so that ram_access() comes before each one lands. A stop
// asked for from inside an access puts the registers back as they were
// before that instruction, which then has not executed (a watchpoint stops
// before the access, also inside ldm/stm); the board puts RAM back.
//
// Time: the interpreter's cycles (cycles()), which the board uses instead of
// instructions x cpi on this engine.
#include "emu/cpu_engine.h"
#include "emu/interp/cpu.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace emu {

namespace {

// Longest block read ahead: the board keeps a block's length in 16 bits.
constexpr uint32_t longest_block = 256;

// Whether an ARM instruction may leave straight-line code: branches, BX, SWI,
// writes to r15 (data processing, loads, ldm with the PC), MSR (a mode
// change), and what the chip leaves undefined (coprocessors, cond 1111).
bool arm_ends_block(uint32_t insn) {
    if (insn >> 28 == 0xF) {
        return true;
    }
    uint32_t rd = (insn >> 12) & 15;
    switch ((insn >> 25) & 7) {
    case 0:
    case 1: {
        bool msr = (insn & 0x0DB0F000) == 0x0120F000;
        bool bx = (insn & 0x0FFFFFF0) == 0x012FFF10;
        return msr || bx || rd == 15;
    }
    case 2:
    case 3:
        return rd == 15 || ((insn >> 25) & 1 && (insn >> 4) & 1);
    case 4:
        return (insn >> 20) & 1 && (insn >> 15) & 1;
    default:
        return true; // branches, coprocessors, SWI
    }
}

// The same for a Thumb instruction; the BL prefix runs on into its suffix.
bool thumb_ends_block(uint16_t insn) {
    if ((insn & 0xF800) == 0xF000) {
        return false; // BL prefix
    }
    if ((insn & 0xE000) == 0xE000 || (insn & 0xF000) == 0xD000) {
        return true; // B, BL suffix, the undefined 11101, B<cond>, SWI
    }
    if ((insn & 0xFC00) == 0x4400) { // high-register ops and BX
        unsigned op = (insn >> 8) & 3;
        unsigned rd = ((insn >> 4) & 8) | (insn & 7);
        return op == 3 || (op != 1 && rd == 15);
    }
    if ((insn & 0xF000) == 0xB000) { // pop {.., pc} and what the chip leaves undefined
        bool push_pop = (insn & 0x0600) == 0x0400;
        bool sp_adjust = (insn & 0x0F00) == 0x0000;
        return !(push_pop || sp_adjust) || (insn & 0xFF00) == 0xBD00;
    }
    return false;
}

class Interp_engine final : public Cpu_engine, public interp::Bus, interp::Blocks {
  public:
    explicit Interp_engine(Cpu_client& client) : client_(client) {}

    void map_ram(uint32_t base, std::span<uint8_t> ram) override {
        if (base != interp::ram_base) {
            throw std::logic_error("interp engine: RAM must be at 0x40000000");
        }
        ram_ = ram;
    }

    void map_flash(std::span<uint8_t> flash) override {
        flash_ = flash;
        if (cpu_) {
            cpu_->set_flash(flash);
        }
        blocks_.assign(flash.size() / 2, 0);
    }

    void map_rom(uint32_t base, std::span<uint8_t> rom) override {
        rom_base_ = base;
        rom_ = rom;
    }

    void map_peripherals(uint32_t base, uint32_t size) override {
        windows_.push_back({base, size});
    }

    uint32_t reg(Register r) const override {
        const interp::Cpu& c = cpu();
        return r == Register::cpsr ? c.cpsr() : c.reg(static_cast<unsigned>(r));
    }

    void set_reg(Register r, uint32_t value) override {
        interp::Cpu& c = cpu();
        if (r == Register::cpsr) {
            c.set_cpsr(value);
        } else if (r == Register::pc) {
            set_pc(value);
        } else {
            c.set_reg(static_cast<unsigned>(r), value);
        }
    }

    General general() const override {
        General values{};
        for (unsigned i = 0; i < values.size(); ++i) {
            values[i] = cpu().reg(i);
        }
        return values;
    }

    void set_general(const General& values) override {
        for (unsigned i = 0; i < values.size(); ++i) {
            cpu().set_reg(i, values[i]);
        }
    }

    End run(uint32_t pc, size_t count) override {
        interp::Cpu& c = cpu();
        stop_requested_ = false;
        end_ = End::Why::stopped;
        set_pc(pc);
        if (count == 0 && !hooks_) {
            // The common run: the interpreter goes from block to block
            // itself, asking block_starts for each, the same steps as below.
            return finish(c.run_blocks(*this));
        }
        uint64_t executed = 0;
        // Where each block starts and in which state: the last run's end.
        uint32_t at = c.reg(15);
        bool thumb = (c.cpsr() & Cpu_engine::thumb_bit) != 0;
        while (true) {
            if (count != 0 && executed >= count) {
                return {End::Why::count, {}};
            }
            uint64_t length = block_starts(at, thumb);
            if (length == 0) {
                return {end_, {}};
            }
            if (count != 0) {
                length = std::min<uint64_t>(length, count - executed);
            }
            interp::Result r = hooks_ ? run_hooked(length) : c.run(length);
            running_ = false;
            executed += r.executed;
            if (stop_requested_ || r.why == interp::Stop::fetch_fault) {
                return finish(r);
            }
            // The block ran, or ended at a branch: the next one.
            at = r.pc;
            thumb = r.thumb;
        }
    }

    // interp::Blocks: the block at `at` is announced to the board, which may
    // stop the run there; its length in instructions, or 0 to stop.
    uint64_t block_starts(uint32_t at, bool thumb) override {
        running_ = false;
        // Most blocks: in flash, read ahead before, no breakpoint anywhere.
        if (at < flash_.size() && breakpoints_.empty()) {
            uint16_t known = blocks_[at / 2];
            if (known != 0 && (known & 1) == (thumb ? 1 : 0)) {
                return announce(at, known >> 1, thumb);
            }
        }
        return block_starts_elsewhere(at, thumb);
    }

    // Out of line, so that the common case above needs no stack frame.
    [[gnu::noinline]] uint64_t block_starts_elsewhere(uint32_t at, bool thumb) {
        // Blocks end before breakpoints (read_ahead), so one is always at a
        // block's start.
        if (breakpoint(at)) {
            end_ = End::Why::breakpoint;
            return 0;
        }
        std::optional<uint32_t> size = block_at(at, thumb);
        if (!size) {
            return 0;
        }
        return announce(at, *size, thumb);
    }

    // The board is told of the block, and may stop the run there.
    uint64_t announce(uint32_t at, uint32_t size, bool thumb) {
        client_.block_starts(at, size);
        if (stop_requested_) {
            return 0;
        }
        running_ = true;
        return thumb ? size / 2 : size / 4;
    }

    // A run that ended inside a block: stopped, after a bad fetch's fault.
    End finish(const interp::Result& r) {
        running_ = false;
        if (!stop_requested_ && r.why == interp::Stop::fetch_fault) {
            bad_fetch(r.pc, r.thumb);
            return {End::Why::stopped, {}};
        }
        return {end_, {}};
    }

    void stop() override {
        stop_requested_ = true;
        if (running_) {
            cpu_->request_stop();
        }
    }

    void set_breakpoints(const std::vector<uint32_t>& addresses) override {
        breakpoints_ = addresses;
        std::sort(breakpoints_.begin(), breakpoints_.end());
        std::fill(blocks_.begin(), blocks_.end(), 0);
    }

    void debug_hooks(bool on) override {
        hooks_ = on;
        cpu().set_ram_direct(!on);
    }

    void drop_code(uint32_t begin, uint32_t end) override {
        if (begin < end) {
            cpu().code_changed(begin, end - begin);
        }
        uint32_t last = std::min<uint32_t>(end, static_cast<uint32_t>(flash_.size()));
        for (uint32_t a = begin; a < last; a += 2) {
            blocks_[a / 2] = 0;
        }
    }

    void drop_all_code() override {
        // Decoding keeps nothing of a counted run: only what the board asked
        // to be dropped (flash programmed) needs dropping.
    }

    // Asked once per block: the counts are read in place, not through the Cpu.
    uint64_t cycles() const override { return counts_ ? counts_->total() : 0; }

  private:
    struct Window {
        uint32_t base;
        uint32_t size;
    };

    interp::Cpu& cpu() const {
        if (!cpu_) {
            interp::Config config;
            config.stop_at_branches = true;
            cpu_ = std::make_unique<interp::Cpu>(interp::Memory{flash_, ram_},
                                                 *const_cast<Interp_engine*>(this), config);
            counts_ = &cpu_->cycles();
        }
        return *cpu_;
    }

    void set_pc(uint32_t value) {
        interp::Cpu& c = cpu();
        if (value & 1) {
            c.set_cpsr(c.cpsr() | Cpu_engine::thumb_bit);
        }
        c.set_reg(15, value & ~1u);
    }

    bool in(uint32_t address, uint32_t base, size_t size) const {
        return address >= base && address - base < size;
    }
    // Accesses come in runs to one device: the window found last is tried first.
    bool peripheral(uint32_t address) const {
        if (last_window_ < windows_.size() &&
            in(address, windows_[last_window_].base, windows_[last_window_].size)) {
            return true;
        }
        for (size_t i = 0; i < windows_.size(); ++i) {
            if (in(address, windows_[i].base, windows_[i].size)) {
                last_window_ = i;
                return true;
            }
        }
        return false;
    }
    bool in_ram(uint32_t address) const { return in(address, interp::ram_base, ram_.size()); }
    bool breakpoint(uint32_t address) const {
        return !breakpoints_.empty() &&
               std::binary_search(breakpoints_.begin(), breakpoints_.end(), address);
    }

    // The length in bytes of the block at `address`, read ahead once; none
    // when code cannot run there (the client is told).
    std::optional<uint32_t> block_at(uint32_t address, bool thumb) {
        if (in(address, 0, flash_.size())) {
            uint16_t& known = blocks_[address / 2];
            uint16_t tag = thumb ? 1 : 0;
            if (known != 0 && (known & 1) == tag) {
                return known >> 1;
            }
            uint32_t size =
                read_ahead(flash_.data(), 0, address, static_cast<uint32_t>(flash_.size()), thumb);
            known = static_cast<uint16_t>(size << 1 | tag);
            return size;
        }
        if (in(address, rom_base_, rom_.size())) {
            return read_ahead(rom_.data(), rom_base_, address,
                              static_cast<uint32_t>(rom_base_ + rom_.size()), thumb);
        }
        bad_fetch(address, thumb);
        return std::nullopt;
    }

    // From `address` in `memory` (which starts at `base` and ends at `end`):
    // up to the first instruction that may leave straight-line code, or to
    // the next breakpoint.
    // Out of line: once per block, and kept off block_starts' path.
    [[gnu::noinline]] uint32_t read_ahead(const uint8_t* memory, uint32_t base, uint32_t address,
                                          uint32_t end, bool thumb) const {
        unsigned width = thumb ? 2 : 4;
        uint32_t size = 0;
        while (address + size + width <= end && size < longest_block * width) {
            if (size != 0 && breakpoint(address + size)) {
                break;
            }
            uint32_t insn = 0;
            std::memcpy(&insn, memory + (address - base) + size, width);
            size += width;
            if (thumb ? thumb_ends_block(static_cast<uint16_t>(insn)) : arm_ends_block(insn)) {
                break;
            }
        }
        return std::max(size, static_cast<uint32_t>(width));
    }

    void bad_fetch(uint32_t address, bool thumb) {
        bool mapped = in_ram(address) || peripheral(address);
        client_.invalid_access(mapped ? Cpu_access::fetch_protected : Cpu_access::fetch_unmapped,
                               address, thumb ? 2 : 4);
    }

    // One instruction at a time, each after instruction(); one stopped from
    // inside an access is undone (the registers as before it).
    interp::Result run_hooked(uint64_t length) {
        interp::Cpu& c = cpu();
        interp::Result total{interp::Stop::count, c.reg(15), 0,
                             (c.cpsr() & Cpu_engine::thumb_bit) != 0};
        for (uint64_t i = 0; i < length; ++i) {
            client_.instruction();
            if (stop_requested_) {
                total.why = interp::Stop::requested;
                return total;
            }
            uint32_t cpsr = c.cpsr();
            std::array<uint32_t, 16> before{};
            for (unsigned n = 0; n < before.size(); ++n) {
                before[n] = c.reg(n);
            }
            interp::Result r = c.run(1);
            if (stop_requested_) {
                c.set_cpsr(cpsr);
                for (unsigned n = 0; n < before.size(); ++n) {
                    c.set_reg(n, before[n]);
                }
                total.why = interp::Stop::requested;
                return total;
            }
            total.executed += r.executed;
            total.pc = r.pc;
            total.thumb = r.thumb;
            if (r.why != interp::Stop::count) {
                total.why = r.why;
                return total;
            }
        }
        return total;
    }

    // ---- interp::Bus: everything but the interpreter's own arrays ----

    uint32_t read(uint32_t address, unsigned width) override {
        if (peripheral(address)) {
            return client_.peripheral_read(address, width);
        }
        if (in_ram(address)) { // debug hooks on: RAM comes here
            client_.ram_access(false, address, width);
            uint32_t value = 0;
            std::memcpy(&value, ram_.data() + (address - interp::ram_base), width);
            return value;
        }
        bool rom = in(address, rom_base_, rom_.size());
        client_.invalid_access(rom ? Cpu_access::read_protected : Cpu_access::read_unmapped,
                               address, width);
        return 0;
    }

    void write(uint32_t address, unsigned width, uint32_t value) override {
        if (peripheral(address)) {
            client_.peripheral_write(address, width, value);
            return;
        }
        if (in_ram(address)) {
            client_.ram_access(true, address, width);
            if (!stop_requested_) {
                std::memcpy(ram_.data() + (address - interp::ram_base), &value, width);
            }
            return;
        }
        bool read_only = in(address, 0, flash_.size()) || in(address, rom_base_, rom_.size());
        client_.invalid_access(read_only ? Cpu_access::write_protected : Cpu_access::write_unmapped,
                               address, width);
    }

    bool fetch(uint32_t address, unsigned width, uint32_t& out) override {
        if (!in(address, rom_base_, rom_.size()) || address - rom_base_ + width > rom_.size()) {
            return false;
        }
        out = 0;
        std::memcpy(&out, rom_.data() + (address - rom_base_), width);
        return true;
    }

    Cpu_client& client_;
    mutable std::unique_ptr<interp::Cpu> cpu_;
    mutable const interp::Cycle_counts* counts_ = nullptr; // the Cpu's, which stay in place
    std::span<uint8_t> flash_, ram_, rom_;
    uint32_t rom_base_ = 0;
    std::vector<Window> windows_;
    mutable size_t last_window_ = 0;
    // Per halfword of flash: a known block's length << 1 | 1 for Thumb; 0 unknown.
    std::vector<uint16_t> blocks_;
    std::vector<uint32_t> breakpoints_;
    bool hooks_ = false;
    bool stop_requested_ = false;
    bool running_ = false;             // inside the interpreter's run: a stop goes to it
    End::Why end_ = End::Why::stopped; // why run_blocks ended, when block_starts ended it
};

} // namespace

std::unique_ptr<Cpu_engine> make_interp_engine(Cpu_client& client) {
    return std::make_unique<Interp_engine>(client);
}

} // namespace emu
