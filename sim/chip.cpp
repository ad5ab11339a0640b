// The simulated chip: the address map, the clock, the scheduled actions of the
// outside world, and the trace. The peripherals themselves are in devices.h.
//
// Every access is checked here against the register table of the device whose
// window it falls in, so a bad offset, a wrong width or a write to a read-only
// register never reaches a device: it is a Fault of kind misuse. A register
// the chip has but the model leaves out (named in the tables as unmodelled),
// an address in no window (RAM included: the CPU side owns RAM) and an unknown
// offset in the interrupt controller's window, of which only two registers are
// modelled, are Faults of kind unmodelled. Either way the fault is
// recorded in the trace before it is thrown.
//
// Time moves only through advance_to(). It steps from one device event to the
// next so that the trace stays in cycle order across devices, and runs the
// scheduled actions at their cycle, after the devices have reached it.
//
// Both are on the path of every access the CPU makes, so neither scans: an
// address finds its window through a table of the peripheral bus in window
// steps and its register through a table per window by offset, and the
// devices' earliest next event is kept until something that can move it
// happens (see devices.h). Between events only the device accessed is brought
// to the present.
#include <map>

#include "common/hex.h"
#include "sim/devices.h"

namespace sim {
namespace {

using vane::hex;

// Reads in a row of the same register with the same answer that make a poll.
constexpr int spin_reads = 3;

} // namespace

struct Chip::Impl {
    uint64_t now = 0;
    bool powered = true;
    uint64_t power_cut = never;
    bool advancing = false; // inside advance_to
    Trace trace;
    Context ctx{now, trace};
    // Each window's device's next event, all asked again when next_moved.
    mutable std::array<uint64_t, 9> device_events{};
    mutable bool next_moved = true;
    // While !next_moved, no event or action comes before this: the last
    // next_change(), lowered by what was scheduled or moved since. The clock's
    // steps between events (most accesses) then take one comparison.
    mutable uint64_t earliest = 0;
    std::array<Far_end, 2> lines{Far_end{now, next_moved}, Far_end{now, next_moved}};
    std::array<std::array<Analog, 8>, 2> analog;

    Timer timer{ctx};
    Uart uart0{ctx, 0, lines[0]};
    Uart uart1{ctx, 1, lines[1]};
    Gpio gpio{ctx};
    Pin_select pinsel{ctx};
    Adc ad0{ctx, analog[0]};
    Adc ad1{ctx, analog[1]};
    System_control system{ctx};
    Vic vic{ctx};
    Flash flash{ctx};

    struct Window {
        uint32_t base;
        uint32_t size;
        std::string_view name;
        Device* device;
        Fault::Kind unknown_offset; // what an offset outside the register table is
    };
    static constexpr uint32_t apb_window = 0x4000;
    // The one list of peripheral addresses: the emulator maps from it too.
    const std::array<Window, 9> windows{{
        {0xE0004000, apb_window, "Timer 0", &timer, Fault::Kind::misuse},
        {0xE000C000, apb_window, "UART0", &uart0, Fault::Kind::misuse},
        {0xE0010000, apb_window, "UART1", &uart1, Fault::Kind::misuse},
        {0xE0028000, apb_window, "GPIO", &gpio, Fault::Kind::misuse},
        {0xE002C000, apb_window, "PINSEL", &pinsel, Fault::Kind::misuse},
        {0xE0034000, apb_window, "A/D 0", &ad0, Fault::Kind::misuse},
        {0xE0060000, apb_window, "A/D 1", &ad1, Fault::Kind::misuse},
        {0xE01FC000, apb_window, "system control", &system, Fault::Kind::misuse},
        {0xFFFFF000, 0x1000, "VIC", &vic, Fault::Kind::unmodelled},
    }};
    const std::vector<sim::Window> address_map = make_address_map(windows);

    static std::vector<sim::Window> make_address_map(const std::array<Window, 9>& devices) {
        std::vector<sim::Window> map{
            {sim::Window::Kind::flash, 0, flash_size, "flash"},
            {sim::Window::Kind::ram, ram_base, ram_size, "RAM"},
            {sim::Window::Kind::boot_rom, boot_rom_base, boot_rom_size, "boot ROM"},
        };
        for (const Window& w : devices) {
            map.push_back({sim::Window::Kind::peripheral, w.base, w.size, w.name});
        }
        return map;
    }

    // Where an address lands: a window per step of the peripheral bus (the
    // windows there are whole steps), the rest (the VIC) searched.
    static constexpr uint32_t apb_base = 0xE0000000;
    static constexpr uint32_t apb_steps = 0x200000 / apb_window;
    std::array<const Window*, apb_steps> apb_index{};
    std::vector<const Window*> off_apb;
    // Per window, by offset: 1 + the register's place in the device's table, or 0.
    std::array<std::vector<uint8_t>, 9> register_index;
    // Per window, the device's table (fixed), kept here off the access path's virtual call.
    std::array<std::span<const Reg_info>, 9> register_tables;
    // Per window, by offset: the accesses the register there takes, as the
    // width for a read | the width << 4 for a write (0: none). An access
    // found here passes every check, so most take one look.
    std::array<std::vector<uint8_t>, 9> allowed;
    static uint8_t allowed_bits(const Reg_info& reg) {
        auto width = static_cast<uint8_t>(reg.width);
        switch (reg.access) {
        case Access::read_write:
            return static_cast<uint8_t>(width | width << 4);
        case Access::read_only:
            return width;
        case Access::write_only:
            return static_cast<uint8_t>(width << 4);
        default:
            return 0;
        }
    }

    std::multimap<uint64_t, std::function<void()>> actions; // equal cycles run in order given

    uint32_t last_read_address = 0;
    uint32_t last_read_value = 0;
    int same_reads = 0;
    bool debugger = false; // the access under way is a debugger's (Chip::debug_read/write)

    Impl() {
        for (const Window& w : windows) {
            w.device->reset();
            if (w.base - apb_base < apb_steps * apb_window && w.base % apb_window == 0 &&
                w.size % apb_window == 0) {
                for (uint32_t a = w.base; a - w.base < w.size; a += apb_window) {
                    apb_index[(a - apb_base) / apb_window] = &w;
                }
            } else {
                off_apb.push_back(&w);
            }
            std::span<const Reg_info> registers = w.device->registers();
            register_tables[static_cast<size_t>(&w - windows.data())] = registers;
            std::vector<uint8_t>& index = register_index[static_cast<size_t>(&w - windows.data())];
            std::vector<uint8_t>& ok = allowed[static_cast<size_t>(&w - windows.data())];
            for (size_t i = 0; i < registers.size(); ++i) {
                if (registers[i].offset >= index.size()) {
                    index.resize(registers[i].offset + 1);
                    ok.resize(registers[i].offset + 1);
                }
                index[registers[i].offset] = static_cast<uint8_t>(i + 1);
                ok[registers[i].offset] = allowed_bits(registers[i]);
            }
        }
    }

    const Window* window_of(uint32_t address) const {
        if (address - apb_base < apb_steps * apb_window) {
            return apb_index[(address - apb_base) / apb_window];
        }
        for (const Window* w : off_apb) {
            if (address - w->base < w->size) {
                return w;
            }
        }
        return nullptr;
    }

    const Reg_info* register_at(const Window& w, uint32_t offset) const {
        const std::vector<uint8_t>& index =
            register_index[static_cast<size_t>(&w - windows.data())];
        if (offset >= index.size() || index[offset] == 0) {
            return nullptr;
        }
        return &register_tables[static_cast<size_t>(&w - windows.data())][index[offset] - 1u];
    }

    std::string name_of(uint32_t address) const {
        if (address < flash_size) {
            return "flash";
        }
        const Window* w = window_of(address);
        if (w == nullptr) {
            return hex(address);
        }
        const Reg_info* reg = register_at(*w, address - w->base);
        std::string name{w->name};
        if (reg == nullptr) {
            return name + " +" + hex(address - w->base);
        }
        return name + " " + std::string{reg->name};
    }

    [[noreturn]] void fail(Fault::Kind kind, uint32_t address, unsigned width, bool write,
                           const std::string& detail) {
        std::string message = kind == Fault::Kind::misuse ? "misuse: " : "unmodelled: ";
        message += std::to_string(width) + "-byte " + (write ? "write" : "read") + " at " +
                   hex(address) + " (" + name_of(address) + "): " + detail;
        if (!debugger) {
            ctx.fault(message);
        }
        throw Fault(kind, address, message);
    }

    // The checks common to every access; returns the register's window, or
    // null for flash.
    const Window* check(uint32_t address, unsigned width, bool write) {
        if (address >= flash_size && width - 1 < 4) {
            if (const Window* w = window_of(address)) {
                const std::vector<uint8_t>& ok = allowed[index_of(*w)];
                uint32_t offset = address - w->base;
                unsigned wanted = write ? width << 4 : width;
                if (offset < ok.size() && (ok[offset] & wanted) == wanted) {
                    return w;
                }
            }
        }
        return check_each(address, width, write);
    }

    // Each check in turn, the first to fail throwing its Fault.
    const Window* check_each(uint32_t address, unsigned width, bool write) {
        if (width != 1 && width != 2 && width != 4) {
            fail(Fault::Kind::misuse, address, width, write, "accesses are 1, 2 or 4 bytes wide");
        }
        if (address < flash_size) {
            if (write) {
                fail(Fault::Kind::misuse, address, width, write,
                     "flash is read only; the boot ROM's IAP routine programs it");
            }
            if (address % width != 0) {
                fail(Fault::Kind::misuse, address, width, write, "misaligned flash read");
            }
            return nullptr;
        }
        const Window* w = window_of(address);
        if (w == nullptr) {
            fail(Fault::Kind::unmodelled, address, width, write,
                 "no modelled device at this address");
        }
        const Reg_info* reg = register_at(*w, address - w->base);
        if (reg == nullptr) {
            fail(w->unknown_offset, address, width, write,
                 w->unknown_offset == Fault::Kind::misuse ? "no register at this offset"
                                                          : "register not modelled");
        }
        if (reg->access == Access::unmodelled) {
            fail(Fault::Kind::unmodelled, address, width, write, "register not modelled");
        }
        if (reg->width != width) {
            fail(Fault::Kind::misuse, address, width, write,
                 "a " + std::to_string(reg->width) + "-byte register");
        }
        if (write && reg->access == Access::read_only) {
            fail(Fault::Kind::misuse, address, width, write, "read-only register");
        }
        if (!write && reg->access == Access::write_only) {
            fail(Fault::Kind::misuse, address, width, write, "write-only register");
        }
        return w;
    }

    uint32_t read(uint32_t address, unsigned width) {
        const Window* w = check(address, width, false);
        uint32_t value = 0;
        if (w == nullptr) {
            value = flash.read(address, width);
        } else {
            try {
                w->device->advance_to(now);
                value = w->device->read(address - w->base, width);
            } catch (const Refusal& refusal) {
                fail(refusal.kind, address, width, false, refusal.detail);
            }
        }
        if (debugger) {
            return value;
        }
        if (same_reads > 0 && address == last_read_address && value == last_read_value) {
            ++same_reads;
        } else {
            last_read_address = address;
            last_read_value = value;
            same_reads = 1;
        }
        return value;
    }

    void write(uint32_t address, unsigned width, uint32_t value) {
        const Window* w = check(address, width, true);
        w->device->advance_to(now);
        if (w->device->write_changes(address - w->base, value)) {
            same_reads = 0;
        }
        try {
            w->device->write(address - w->base, width, value);
        } catch (const Refusal& refusal) {
            next_moved = true;
            fail(refusal.kind, address, width, true, refusal.detail);
        }
        if (!next_moved) {
            uint64_t& due = device_events[index_of(*w)];
            due = w->device->next_event();
            earliest = std::min(earliest, due);
        }
    }

    size_t index_of(const Window& w) const { return static_cast<size_t>(&w - windows.data()); }

    uint64_t next_change() const {
        if (next_moved) {
            for (const Window& w : windows) {
                device_events[index_of(w)] = w.device->next_event();
            }
            next_moved = false;
        }
        uint64_t next = actions.empty() ? never : std::max(actions.begin()->first, now);
        for (uint64_t t : device_events) {
            next = std::min(next, t);
        }
        earliest = next;
        return next;
    }

    // Only the devices with an event due move; the rest catch up when accessed.
    void bring_devices_to(uint64_t cycle) {
        now = cycle;
        for (const Window& w : windows) {
            uint64_t& due = device_events[index_of(w)];
            if (due <= cycle) {
                w.device->advance_to(cycle);
                due = w.device->next_event();
            }
        }
    }

    void advance_to(uint64_t cycle) {
        if (!next_moved && cycle < earliest) {
            now = std::max(now, cycle);
            return;
        }
        bool outer = !advancing;
        advancing = true;
        for (uint64_t t = next_change(); t <= cycle; t = next_change()) {
            bring_devices_to(t);
            while (!actions.empty() && actions.begin()->first <= t) {
                auto action = std::move(actions.begin()->second);
                actions.erase(actions.begin());
                action();
            }
            same_reads = 0; // something changed: a poll must start over
        }
        // No event up to `cycle`: each device catches up when next accessed.
        now = std::max(now, cycle);
        advancing = !outer;
    }
};

Chip::Chip() : impl_(std::make_unique<Impl>()) {}
Chip::~Chip() = default;

void Chip::reset() {
    for (const Impl::Window& w : impl_->windows) {
        w.device->reset();
    }
    impl_->next_moved = true;
    impl_->flash.reset();
    impl_->same_reads = 0;
    if (!impl_->powered) {
        impl_->powered = true;
        impl_->power_cut = never;
    }
}

uint32_t Chip::read(uint32_t address, unsigned width) {
    return impl_->read(address, width);
}
void Chip::write(uint32_t address, unsigned width, uint32_t value) {
    impl_->write(address, width, value);
}

namespace {

// Marks the accesses made inside it as the debugger's, also when they throw.
struct Debugger_access {
    bool& flag;
    explicit Debugger_access(bool& f) : flag(f) { flag = true; }
    ~Debugger_access() { flag = false; }
};

} // namespace

uint32_t Chip::debug_read(uint32_t address, unsigned width) {
    Debugger_access access(impl_->debugger);
    return impl_->read(address, width);
}
void Chip::debug_write(uint32_t address, unsigned width, uint32_t value) {
    Debugger_access access(impl_->debugger);
    impl_->write(address, width, value);
}

uint64_t Chip::now() const {
    return impl_->now;
}
void Chip::advance_to(uint64_t cycle) {
    impl_->advance_to(cycle);
}
uint64_t Chip::next_event() const {
    return impl_->next_change();
}
bool Chip::transmitting() const {
    return impl_->uart0.transmitting() || impl_->uart1.transmitting();
}

uint64_t Chip::receive_polls(int uart) const {
    return uart == 0 ? impl_->uart0.receive_polls() : impl_->uart1.receive_polls();
}
bool Chip::spinning() const {
    return impl_->same_reads >= spin_reads;
}
int Chip::repeated_reads() const {
    return impl_->same_reads;
}
void Chip::schedule(uint64_t cycle, std::function<void()> action) {
    impl_->actions.emplace(cycle, std::move(action));
    impl_->earliest = std::min(impl_->earliest, cycle);
}

const std::vector<Window>& Chip::windows() const {
    return impl_->address_map;
}

std::string Chip::register_name(uint32_t address) const {
    return impl_->name_of(address);
}

Line& Chip::line(int uart) {
    return impl_->lines.at(static_cast<size_t>(uart));
}

void Chip::drive_input(int port, int pin, bool level) {
    if (port < 0 || port > 1 || pin < 0 || pin > 31) {
        throw std::out_of_range("drive_input: no pin P" + std::to_string(port) + "." +
                                std::to_string(pin));
    }
    impl_->gpio.drive(port, pin, level);
    impl_->next_moved = true;
    impl_->same_reads = 0;
}

bool Chip::level(int port, int pin) const {
    if (port < 0 || port > 1 || pin < 0 || pin > 31) {
        throw std::out_of_range("level: no pin P" + std::to_string(port) + "." +
                                std::to_string(pin));
    }
    return (impl_->gpio.levels(port) >> pin) & 1;
}

void Chip::watch_pin(int port, int pin, std::function<void(bool level)> watcher) {
    if (port < 0 || port > 1 || pin < 0 || pin > 31) {
        throw std::out_of_range("watch_pin: no pin P" + std::to_string(port) + "." +
                                std::to_string(pin));
    }
    impl_->gpio.watch(port, pin, std::move(watcher));
}

void Chip::set_analog(int converter, int input, Analog source) {
    impl_->analog.at(static_cast<size_t>(converter)).at(static_cast<size_t>(input)) =
        std::move(source);
}

std::vector<uint8_t>& Chip::flash() {
    return impl_->flash.bytes();
}

std::array<uint32_t, 2> Chip::iap(const std::array<uint32_t, 5>& command, const RamReader& ram) {
    impl_->next_moved = true;
    try {
        Impl& c = *impl_;
        Flash::Call call = c.flash.iap(command, ram, c.powered ? c.power_cut : c.now);
        if (!c.advancing) {
            c.advance_to(call.end);
        }
        if (c.powered) {
            Event end;
            end.cycle = c.now;
            end.kind = Event::Kind::iap_end;
            std::copy(command.begin(), command.end(), end.words.begin());
            std::copy(call.result.begin(), call.result.end(), end.words.begin() + 5);
            c.trace.record(std::move(end));
        }
        return call.result;
    } catch (const Refusal& refusal) {
        std::string message =
            (refusal.kind == Fault::Kind::misuse ? "misuse: " : "unmodelled: ") + refusal.detail;
        impl_->ctx.fault(message);
        throw Fault(refusal.kind, sim::iap_entry, message);
    }
}

void Chip::cut_power_at(uint64_t cycle) {
    Impl& c = *impl_;
    cycle = std::max(cycle, c.now);
    c.power_cut = cycle;
    schedule(cycle, [&c, cycle] {
        if (c.powered && c.power_cut == cycle) {
            c.powered = false;
            c.power_cut = never;
            c.ctx.record(cycle, Event::Kind::power_cut);
        }
    });
}

bool Chip::powered() const {
    return impl_->powered;
}

uint64_t Chip::power_cut() const {
    return impl_->power_cut;
}

void Chip::on_flash_change(std::function<void(uint32_t address, uint32_t length)> store) {
    impl_->flash.on_change = std::move(store);
}

Trace& Chip::trace() {
    return impl_->trace;
}

} // namespace sim
