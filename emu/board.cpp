// The emulated board: Unicorn runs the board image; every peripheral access
// goes to the simulated chip, which the host build of the firmware uses too.
//
// Time is virtual: cycles = executed instructions x cpi + the cycles skipped
// while the firmware polls a status that only time can change. Instructions
// are counted per translated block, so a peripheral sees the CPU's time with
// at most one block's error; polling loops are a few instructions long.
//
// Caveats (Unicorn 2.0.1 as packaged by Debian):
// - Inside a memory-mapped callback the PC register still holds the start of
//   the current block, so faults name the block, not the instruction.
// - A stop requested from a block hook leaves the block unexecuted with the
//   PC at its start; one requested from a memory callback lets the block run
//   to its end. Either way resuming from the PC is exact.
// - No per-instruction hook is installed: it would slow every instruction and
//   makes stops from block hooks leave a stale PC.
#include "emu/board.h"
#include "emu/internal.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace emu {

namespace {

using internal::hex;

constexpr uint32_t pattern = 0xA5A5A5A5;            // RAM at power-up and the unused stack
constexpr uint32_t iap_code = sim::iap_entry & ~1u; // the entry's first instruction
constexpr uint32_t cpsr_thumb = 1u << 5;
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

const char* exception_name(uint32_t intno) {
    // QEMU's ARM exception numbers, as Unicorn passes them on.
    switch (intno) {
    case 1:
        return "undefined instruction";
    case 2:
        return "software interrupt";
    case 3:
        return "prefetch abort";
    case 4:
        return "data abort";
    case 5:
        return "IRQ";
    case 6:
        return "FIQ";
    case 7:
        return "breakpoint";
    default:
        return "CPU exception";
    }
}

const char* access_name(uc_mem_type type) {
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
        return "read of unmapped memory";
    case UC_MEM_WRITE_UNMAPPED:
        return "write to unmapped memory";
    case UC_MEM_FETCH_UNMAPPED:
        return "fetch from unmapped memory";
    case UC_MEM_WRITE_PROT:
        return "write to read-only memory";
    case UC_MEM_READ_PROT:
        return "read of unreadable memory";
    case UC_MEM_FETCH_PROT:
        return "fetch outside flash";
    default:
        return "invalid memory access";
    }
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// A peripheral window as its callbacks see it: they add the base back.
struct Window {
    Board::Impl* board;
    uint32_t base;
};

struct Board::Impl {
    sim::Chip chip;
    Config config;
    uc_engine* uc = nullptr;
    std::array<uint8_t, sim::ram_size> ram{};
    std::array<uint8_t, sim::boot_rom_size> boot_rom{};
    std::vector<Window> windows; // one per peripheral window, in the chip's order
    uint8_t* mapped_flash = nullptr;

    uint64_t instructions = 0;
    uint64_t skipped = 0;       // cycles jumped over while polling
    uint64_t stop_at = 0;       // run_until's target
    uint32_t block = 0;         // start of the block being executed
    bool at_reset = true;       // the next block at 0 is the power-up fetch
    std::optional<Result> stop; // why the current uc_emu_start must end
    uint64_t bytes_sent[2] = {};
    uint64_t bytes_received[2] = {};

    ~Impl() { shut_down(); }

    uint64_t now() const {
        return static_cast<uint64_t>(static_cast<double>(instructions) * config.cpi) + skipped;
    }

    uint32_t reg(int id) const {
        uint32_t value = 0;
        check(uc_reg_read(uc, id, &value), "read register");
        return value;
    }
    void set_reg(int id, uint32_t value) { check(uc_reg_write(uc, id, &value), "write register"); }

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
        uc_emu_stop(uc);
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
        } else {
            skipped += chip.now() - cpu;
        }
    }

    // The firmware polls a status only time can change: jump to the chip's
    // next event, but not past run_until's target.
    void skip_ahead() {
        uint64_t next = chip.next_event();
        if (next == sim::never) {
            request(Stop::idle, block, {});
            return;
        }
        uint64_t target = std::min(next, stop_at);
        uint64_t cpu = now();
        if (target > cpu) {
            skipped += target - cpu;
        }
    }

    bool ram_range(uint32_t address, uint32_t length) const {
        return address >= sim::ram_base && length <= sim::ram_size &&
               address - sim::ram_base <= sim::ram_size - length;
    }

    void boot() {
        check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "set CPU model");
        const std::vector<sim::Window>& map = chip.windows();
        windows.clear();
        windows.reserve(map.size()); // the callbacks hold pointers into it
        for (const sim::Window& w : map) {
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
                windows.push_back({this, w.base});
                check(uc_mmio_map(uc, w.base, w.size, on_read, &windows.back(), on_write,
                                  &windows.back()),
                      "map peripherals");
                break;
            }
        }
        uc_hook hook;
        check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_vector), this,
                          uint64_t{0}, uint64_t{0x1C}),
              "hook vectors");
        check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this,
                          uint64_t{1}, uint64_t{0}),
              "hook blocks");
        check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid), this,
                          uint64_t{1}, uint64_t{0}),
              "hook invalid accesses");
        check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this,
                          uint64_t{1}, uint64_t{0}),
              "hook exceptions");
        set_reg(UC_ARM_REG_CPSR, cpsr_reset);
        set_reg(UC_ARM_REG_PC, 0);
        at_reset = true;
        block = 0;
    }

    void map_ram(const sim::Window& w) {
        if (w.base != sim::ram_base || w.size != ram.size()) {
            throw std::logic_error("emu: the chip's RAM is not 32 kB at 0x40000000");
        }
        for (size_t i = 0; i < ram.size(); i += 4) {
            std::memcpy(&ram[i], &pattern, 4);
        }
        check(uc_mem_map_ptr(uc, w.base, w.size, UC_PROT_READ | UC_PROT_WRITE, ram.data()),
              "map RAM");
    }

    // The boot ROM's IAP entry: the hook does the work, then `bx lr` returns.
    void map_boot_rom(const sim::Window& w) {
        if (w.size != boot_rom.size() || iap_code - w.base >= w.size) {
            throw std::logic_error("emu: the IAP entry is not in the chip's boot ROM page");
        }
        boot_rom.fill(0);
        boot_rom[iap_code - w.base] = 0x70;
        boot_rom[iap_code - w.base + 1] = 0x47;
        check(uc_mem_map_ptr(uc, w.base, w.size, UC_PROT_EXEC, boot_rom.data()), "map boot ROM");
        uc_hook hook;
        check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_boot_rom), this,
                          uint64_t{w.base}, uint64_t{w.base + w.size - 1}),
              "hook IAP entry");
    }

    void map_flash() {
        auto& flash = chip.flash();
        if (flash.size() != sim::flash_size) {
            throw std::logic_error("emu: the chip's flash is not 512 kB");
        }
        if (mapped_flash) {
            check(uc_mem_unmap(uc, 0, sim::flash_size), "unmap flash");
        }
        mapped_flash = flash.data();
        check(uc_mem_map_ptr(uc, 0, sim::flash_size, UC_PROT_READ | UC_PROT_EXEC, mapped_flash),
              "map flash");
    }

    void shut_down() {
        if (uc) {
            uc_close(uc);
        }
        uc = nullptr;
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

    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
        auto& b = *static_cast<Impl*>(user);
        if (b.stop) {
            return;
        }
        b.block = static_cast<uint32_t>(address);
        if (b.now() >= b.stop_at) {
            b.request(Stop::time, b.block, {});
            return;
        }
        bool thumb = b.reg(UC_ARM_REG_CPSR) & cpsr_thumb;
        if (b.branches_to_itself(b.block, size, thumb)) {
            b.request(Stop::halted, b.block,
                      "board halted at " + hex(b.block) + " (branch to itself)");
            return;
        }
        b.instructions += thumb ? size / 2 : size / 4;
    }

    static void on_vector(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto& b = *static_cast<Impl*>(user);
        if (address == 0 && b.at_reset) {
            b.at_reset = false;
            return;
        }
        if (address % 4 != 0) {
            return;
        }
        uint32_t from = b.reg(UC_ARM_REG_LR);
        b.request(Stop::fault, static_cast<uint32_t>(address),
                  std::string(vector_names[address / 4]) + " vector entered at " +
                      hex(static_cast<uint32_t>(address)) + " (LR " + hex(from) + ")");
    }

    static void on_boot_rom(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto& b = *static_cast<Impl*>(user);
        if (b.stop) {
            return;
        }
        b.block = static_cast<uint32_t>(address);
        if (address != iap_code) {
            b.fault("fetch from the boot ROM at " + hex(b.block) +
                    ", where only the IAP entry is modelled");
            return;
        }
        if (!(b.reg(UC_ARM_REG_CPSR) & cpsr_thumb)) {
            b.fault("IAP entry called in ARM state (its address is " + hex(sim::iap_entry) +
                    ", Thumb)");
            return;
        }
        b.iap();
    }

    void iap() {
        uint32_t command_at = reg(UC_ARM_REG_R0);
        uint32_t result_at = reg(UC_ARM_REG_R1);
        // The boot ROM reads the command from wherever it is; it can only
        // write the result to RAM.
        const uint8_t* command_bytes = nullptr;
        if (command_at % 4 == 0 && ram_range(command_at, 20)) {
            command_bytes = &ram[command_at - sim::ram_base];
        } else if (command_at % 4 == 0 && command_at <= sim::flash_size - 20) {
            command_bytes = mapped_flash + command_at;
        }
        if (!command_bytes) {
            fault("IAP command table at " + hex(command_at) +
                  " is not 5 aligned words in flash or RAM");
            return;
        }
        if (result_at % 4 != 0 || !ram_range(result_at, 8)) {
            fault("IAP result table at " + hex(result_at) + " is not 2 aligned words in RAM");
            return;
        }
        std::array<uint32_t, 5> command{};
        for (size_t i = 0; i < command.size(); ++i) {
            command[i] = load32(command_bytes + 4 * i);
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
            auto result = chip.iap(command, read_ram);
            sync();
            for (size_t i = 0; i < result.size(); ++i) {
                for (unsigned k = 0; k < 4; ++k) {
                    ram[result_at - sim::ram_base + 4 * i + k] =
                        static_cast<uint8_t>(result[i] >> (8 * k));
                }
            }
        } catch (const std::exception& e) {
            fault(e);
            return;
        }
        // Flash changed under the translated code.
        check(uc_ctl_remove_cache(uc, 0, sim::flash_size), "drop translated code");
    }

    static uint64_t on_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto& w = *static_cast<Window*>(user);
        auto& b = *w.board;
        if (b.stop) {
            return 0;
        }
        try {
            b.sync();
            uint32_t value = b.chip.read(w.base + static_cast<uint32_t>(offset), size);
            if (b.chip.spinning()) {
                b.skip_ahead();
            }
            return value;
        } catch (const std::exception& e) {
            b.fault(e);
            return 0;
        }
    }

    static void on_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto& w = *static_cast<Window*>(user);
        auto& b = *w.board;
        if (b.stop) {
            return;
        }
        try {
            b.sync();
            b.chip.write(w.base + static_cast<uint32_t>(offset), size,
                         static_cast<uint32_t>(value));
        } catch (const std::exception& e) {
            b.fault(e);
        }
    }

    static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                           void* user) {
        auto& b = *static_cast<Impl*>(user);
        std::string what =
            std::string(access_name(type)) + " at " + hex(static_cast<uint32_t>(address));
        if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) {
            what += " (" + std::to_string(size) + " bytes)";
        }
        if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
            b.request(Stop::fault, static_cast<uint32_t>(address), what);
        } else {
            b.fault(what);
        }
        return false;
    }

    static void on_interrupt(uc_engine*, uint32_t intno, void* user) {
        auto& b = *static_cast<Impl*>(user);
        b.fault(std::string(exception_name(intno)) + " raised");
    }

    // The trace need not keep its events, and its on_event belongs to the
    // caller: the byte counts ride along on it while the board runs.
    struct Counting {
        Impl& board;
        std::function<void(const sim::Event&)> user;
        explicit Counting(Impl& b) : board(b), user(std::move(b.chip.trace().on_event)) {
            board.chip.trace().on_event = [this](const sim::Event& e) {
                board.count(e);
                if (user) {
                    user(e);
                }
            };
        }
        ~Counting() { board.chip.trace().on_event = std::move(user); }
    };
    void count(const sim::Event& e) {
        if (e.a > 1) {
            return;
        }
        if (e.kind == sim::Event::Kind::tx) {
            ++bytes_sent[e.a];
        } else if (e.kind == sim::Event::Kind::rx) {
            ++bytes_received[e.a];
        }
    }

    Result run_until(uint64_t until) {
        Counting counting(*this);
        stop_at = until;
        stop.reset();
        while (!stop) {
            if (now() >= until) {
                stop = Result{Stop::time, reg(UC_ARM_REG_PC), {}};
                break;
            }
            if (chip.flash().data() != mapped_flash) {
                map_flash();
            }
            uint32_t pc = reg(UC_ARM_REG_PC);
            uint32_t thumb = reg(UC_ARM_REG_CPSR) & cpsr_thumb ? 1 : 0;
            // An odd `until` address never matches the PC: only the hooks stop the run.
            uc_err err = uc_emu_start(uc, pc | thumb, 0xFFFFFFFF, 0, 0);
            if (err != UC_ERR_OK && !stop) {
                uint32_t at = reg(UC_ARM_REG_PC);
                std::string what = err == UC_ERR_INSN_INVALID
                                       ? "undefined instruction at " + hex(at)
                                       : std::string(uc_strerror(err)) + " at " + hex(at);
                request(Stop::fault, at, what);
            }
        }
        Result result = *stop;
        stop.reset();
        if (result.why == Stop::time || result.why == Stop::idle) {
            result.pc = reg(UC_ARM_REG_PC);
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

    // A stopped CPU does not stop the UARTs: what the firmware queued before
    // halting still reaches the line, as on the board. Time moves on by the
    // longest a full transmitter (FIFO and shift register) takes to empty at
    // 115,200 baud, past `until` if need be, so that every caller sees those
    // bytes; the CPU spins meanwhile and touches nothing.
    void drain() {
        constexpr uint64_t drain_cycles = 17 * 10 * 16 * 32;
        skipped += drain_cycles;
        sync();
    }

    Stats stats() {
        Stats s;
        s.cycles = now();
        s.instructions = instructions;
        uint32_t lowest = stack_top;
        for (uint32_t a = stack_bottom; a < stack_top; a += 4) {
            if (load32(&ram[a - sim::ram_base]) != pattern) {
                lowest = a;
                break;
            }
        }
        s.stack_high_water = stack_top - lowest;
        std::copy(std::begin(bytes_sent), std::end(bytes_sent), s.bytes_sent);
        std::copy(std::begin(bytes_received), std::end(bytes_received), s.bytes_received);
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
    impl_->boot();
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
    impl_->shut_down();
    impl_->chip.reset();
    impl_->boot();
}

Stats Board::stats() const {
    return impl_->stats();
}

} // namespace emu
