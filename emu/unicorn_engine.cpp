// The CPU engine on Unicorn (emu/cpu_engine.h): its ARM core as the
// TI925T model, which has the ARMv4T instruction set of the ARM7TDMI-S, with
// the host arrays mapped in place and the callbacks behind Unicorn's hooks.
//
// Caveats of Unicorn 2.0.1 as packaged by Debian, and what is done here:
// - The PC is written lazily: after a block hook stops the run it mostly
//   holds the block's start, but the first such stop after a counted run
//   leaves it where the last indirect branch wrote it. run() writes it to
//   the block's start, which has not run.
// - Inside a peripheral callback the PC still holds the start of the
//   current block; a stop asked for there ends the block right after the
//   access. A code hook (debug hooks on) keeps the PC exact.
// - A write to the PC takes the state from its bit 0, clearing the CPSR's T
//   bit for an even address; set_reg() keeps the CPSR's state then, so the
//   boot loader's Go to a Thumb address (CPSR, then PC) starts in Thumb.
// - Breakpoints (Unicorn's exits) and hooks are compiled into translated
//   code, so changing them drops what was translated from the executable
//   mappings. Unicorn's whole-cache flush would do it too, but its first one
//   in an engine writes over the whole gigabyte of its code buffer, seconds
//   on a busy machine; it is kept for after a counted run, where Unicorn
//   flushes anyway.
#include "emu/cpu_engine.h"

#include <unicorn/unicorn.h>

#include <deque>
#include <stdexcept>

namespace emu {

namespace {

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

// Unicorn's numbers of the engine's registers, in Register's order.
constexpr std::array<int, 17> register_ids = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_CPSR,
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

Cpu_access access_kind(uc_mem_type type) {
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
        return Cpu_access::read_unmapped;
    case UC_MEM_WRITE_UNMAPPED:
        return Cpu_access::write_unmapped;
    case UC_MEM_FETCH_UNMAPPED:
        return Cpu_access::fetch_unmapped;
    case UC_MEM_WRITE_PROT:
        return Cpu_access::write_protected;
    case UC_MEM_READ_PROT:
        return Cpu_access::read_protected;
    case UC_MEM_FETCH_PROT:
        return Cpu_access::fetch_protected;
    default:
        return Cpu_access::other;
    }
}

class Unicorn_engine final : public Cpu_engine {
  public:
    explicit Unicorn_engine(Cpu_client& client) : client_(client) {
        check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "set CPU model");
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this,
                          uint64_t{1}, uint64_t{0}),
              "hook blocks");
        check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid),
                          this, uint64_t{1}, uint64_t{0}),
              "hook invalid accesses");
        check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this,
                          uint64_t{1}, uint64_t{0}),
              "hook exceptions");
    }
    ~Unicorn_engine() override { uc_close(uc_); }
    Unicorn_engine(const Unicorn_engine&) = delete;
    Unicorn_engine& operator=(const Unicorn_engine&) = delete;

    void map_ram(uint32_t base, std::span<uint8_t> ram) override {
        check(uc_mem_map_ptr(uc_, base, ram.size(), UC_PROT_READ | UC_PROT_WRITE, ram.data()),
              "map RAM");
        ram_ = {base, static_cast<uint32_t>(ram.size())};
    }

    void map_flash(std::span<uint8_t> flash) override {
        if (flash_.size != 0) {
            check(uc_mem_unmap(uc_, 0, flash_.size), "unmap flash");
        }
        check(uc_mem_map_ptr(uc_, 0, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data()),
              "map flash");
        flash_ = {0, static_cast<uint32_t>(flash.size())};
    }

    void map_rom(uint32_t base, std::span<uint8_t> rom) override {
        check(uc_mem_map_ptr(uc_, base, rom.size(), UC_PROT_EXEC, rom.data()), "map boot ROM");
        rom_ = {base, static_cast<uint32_t>(rom.size())};
    }

    void map_peripherals(uint32_t base, uint32_t size) override {
        windows_.push_back({this, base}); // a deque: the callbacks hold pointers into it
        check(uc_mmio_map(uc_, base, size, on_read, &windows_.back(), on_write, &windows_.back()),
              "map peripherals");
    }

    uint32_t reg(Register r) const override {
        uint32_t value = 0;
        check(uc_reg_read(uc_, register_ids[static_cast<size_t>(r)], &value), "read register");
        return value;
    }

    void set_reg(Register r, uint32_t value) override {
        if (r == Register::pc && (reg(Register::cpsr) & thumb_bit)) {
            value |= 1;
        }
        check(uc_reg_write(uc_, register_ids[static_cast<size_t>(r)], &value), "write register");
    }

    General general() const override {
        General values{};
        std::array<void*, 15> at = pointers(values);
        check(uc_reg_read_batch(uc_, const_cast<int*>(register_ids.data()), at.data(),
                                static_cast<int>(at.size())),
              "read registers");
        return values;
    }

    void set_general(const General& values) override {
        General copy = values;
        std::array<void*, 15> at = pointers(copy);
        check(uc_reg_write_batch(uc_, const_cast<int*>(register_ids.data()), at.data(),
                                 static_cast<int>(at.size())),
              "write registers");
    }

    End run(uint32_t pc, size_t count) override {
        stop_requested_ = false;
        stopped_in_block_ = false;
        // An odd `until` address never matches the PC: only stops, the count
        // and breakpoints end the run.
        uc_err err = uc_emu_start(uc_, pc, 0xFFFFFFFF, 0, count);
        if (stopped_in_block_) {
            set_reg(Register::pc, block_);
        }
        if (err == UC_ERR_INSN_INVALID) {
            return {End::Why::undefined_instruction, {}};
        }
        if (err != UC_ERR_OK) {
            return {End::Why::error, uc_strerror(err)};
        }
        if (stop_requested_) {
            return {End::Why::stopped, {}};
        }
        return {count != 0 ? End::Why::count : End::Why::breakpoint, {}};
    }

    void stop() override {
        stop_requested_ = true;
        uc_emu_stop(uc_);
    }

    void set_breakpoints(const std::vector<uint32_t>& addresses) override {
        if (addresses.empty()) {
            check(uc_ctl_exits_disable(uc_), "clear breakpoints");
        } else {
            std::vector<uint64_t> exits(addresses.begin(), addresses.end());
            check(uc_ctl_exits_enable(uc_), "enable breakpoints");
            check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "set breakpoints");
        }
        drop_executable_code();
    }

    void debug_hooks(bool on) override {
        for (uc_hook* hook : {&instruction_hook_, &ram_hook_}) {
            if (*hook) {
                check(uc_hook_del(uc_, *hook), "remove watchpoint hook");
                *hook = 0;
            }
        }
        if (on) {
            check(uc_hook_add(uc_, &instruction_hook_, UC_HOOK_CODE,
                              reinterpret_cast<void*>(on_instruction), this, uint64_t{1},
                              uint64_t{0}),
                  "hook instructions");
            check(uc_hook_add(uc_, &ram_hook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                              reinterpret_cast<void*>(on_ram_access), this, uint64_t{ram_.base},
                              uint64_t{ram_.base} + ram_.size - 1),
                  "hook RAM accesses");
        }
        drop_executable_code();
    }

    void drop_code(uint32_t begin, uint32_t end) override {
        check(uc_ctl_remove_cache(uc_, begin, end), "drop translated code");
    }

    void drop_all_code() override { check(uc_ctl_flush_tlb(uc_), "drop translated code"); }

  private:
    struct Range {
        uint32_t base = 0;
        uint32_t size = 0;
    };
    // A peripheral window as its callbacks see it: they add the base back.
    struct Window {
        Unicorn_engine* engine;
        uint32_t base;
    };

    static std::array<void*, 15> pointers(General& values) {
        std::array<void*, 15> at{};
        for (size_t i = 0; i < at.size(); ++i) {
            at[i] = &values[i];
        }
        return at;
    }

    void drop_executable_code() {
        drop_code(flash_.base, flash_.base + flash_.size);
        drop_code(rom_.base, static_cast<uint32_t>(uint64_t{rom_.base} + rom_.size));
    }

    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
        auto& e = *static_cast<Unicorn_engine*>(user);
        bool running = !e.stop_requested_;
        e.client_.block_starts(static_cast<uint32_t>(address), size);
        if (running && e.stop_requested_) {
            e.stopped_in_block_ = true;
            e.block_ = static_cast<uint32_t>(address);
        }
    }

    static uint64_t on_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto& w = *static_cast<Window*>(user);
        return w.engine->client_.peripheral_read(w.base + static_cast<uint32_t>(offset), size);
    }

    static void on_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto& w = *static_cast<Window*>(user);
        w.engine->client_.peripheral_write(w.base + static_cast<uint32_t>(offset), size,
                                           static_cast<uint32_t>(value));
    }

    static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                           void* user) {
        auto& e = *static_cast<Unicorn_engine*>(user);
        e.client_.invalid_access(access_kind(type), static_cast<uint32_t>(address),
                                 static_cast<unsigned>(size));
        return false;
    }

    static void on_interrupt(uc_engine*, uint32_t intno, void* user) {
        static_cast<Unicorn_engine*>(user)->client_.exception(exception_name(intno));
    }

    static void on_instruction(uc_engine*, uint64_t, uint32_t, void* user) {
        static_cast<Unicorn_engine*>(user)->client_.instruction();
    }

    static void on_ram_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                              void* user) {
        static_cast<Unicorn_engine*>(user)->client_.ram_access(
            type == UC_MEM_WRITE, static_cast<uint32_t>(address), static_cast<unsigned>(size));
    }

    Cpu_client& client_;
    uc_engine* uc_ = nullptr;
    std::deque<Window> windows_;
    Range ram_, flash_, rom_;
    uc_hook instruction_hook_ = 0;
    uc_hook ram_hook_ = 0;
    bool stop_requested_ = false;
    bool stopped_in_block_ = false;
    uint32_t block_ = 0;
};

} // namespace

std::unique_ptr<Cpu_engine> make_unicorn_engine(Cpu_client& client) {
    return std::make_unique<Unicorn_engine>(client);
}

} // namespace emu
