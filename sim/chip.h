// The simulated chip and the board around it, shared by the host build of the
// firmware (through firmware/board/backend_host.cpp) and by the emulator (emu/).
//
// Time is counted in peripheral-clock cycles (58,982,400 per second). The CPU
// side, whichever it is, moves time forward with advance_to() before each
// access; peripherals compute their state lazily from the elapsed cycles.
//
// This header is the contract between sim/ and its two users.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/flash_map.h"

namespace sim {

inline constexpr uint64_t pclk_hz = 58'982'400;
inline constexpr uint64_t never = UINT64_MAX;
inline constexpr uint32_t flash_size = vane::flash_size;
inline constexpr uint32_t ram_base = 0x40000000;
inline constexpr uint32_t ram_size = 32 * 1024;
// The boot ROM's IAP routine as the firmware calls it: Thumb state, so the
// address has bit 0 set; its first instruction is at iap_entry & ~1.
inline constexpr uint32_t iap_entry = 0x7FFFFFF1;
// Of the boot ROM only the page holding the IAP entry is modelled.
inline constexpr uint32_t boot_rom_size = 0x1000;
inline constexpr uint32_t boot_rom_base = (iap_entry & ~1u) & ~(boot_rom_size - 1);

// A range of the address space, as the CPU side maps it.
struct Window {
    enum class Kind {
        flash,      // read and executed in place; Chip::flash() holds the bytes
        ram,        // owned by the CPU side; the chip sees it only through IAP calls
        boot_rom,   // the IAP entry; the CPU side calls Chip::iap() from there
        peripheral, // every access goes to Chip::read/write
    };
    Kind kind;
    uint32_t base;
    uint32_t size;
    std::string_view name;
};

// The firmware used the chip wrongly (bad offset, wrong width, write to a
// read-only register, a flash rule broken) or touched something not modelled.
// what() is one line naming the address and the register where known.
struct Fault : std::runtime_error {
    enum class Kind { misuse, unmodelled };
    Kind kind;
    uint32_t address;
    Fault(Kind k, uint32_t addr, const std::string& message)
        : std::runtime_error(message), kind(k), address(addr) {}
};

// One entry of the event trace.
struct Event {
    enum class Kind {
        pin,        // port, pin, level: an output or externally driven input changed level
        t0mr0,      // value: a write to T0MR0
        tx,         // uart, byte: a byte finished leaving the board on that UART's line
        rx,         // uart, byte: a byte from the far end entered the receive FIFO
        rx_overrun, // uart, byte: a byte from the far end was lost, the receive FIFO being full
        rx_flush,   // uart, count: the receive FIFO was flushed, discarding count bytes
        dropped,    // uart, byte: a byte went onto a line not at 115,200 baud 8N1 (garbled)
        iap,        // words[0..4] = command, words[5..6] = result
        fault,      // text
        halt,       // the firmware halted (text says where)
        iap_end,    // words as for iap: the routine returned (an erase or copy takes time)
        power_cut,  // the board lost power (Chip::cut_power_at)
    };
    uint64_t cycle = 0;
    Kind kind = Kind::pin;
    uint32_t a = 0, b = 0, c = 0; // port/pin/level, uart/byte, value in a
    std::array<uint32_t, 7> words{};
    std::string text;
};
std::string_view kind_name(Event::Kind kind);
std::string to_json(const Event& event); // one line, no trailing newline

class Trace {
  public:
    void record(Event event);
    const std::vector<Event>& events() const { return events_; }
    std::vector<Event> of(Event::Kind kind) const;
    void clear() { events_.clear(); }
    // Called for every event as it is recorded (the emulator's --trace writer).
    std::function<void(const Event&)> on_event;
    // False: events go only to on_event and are not kept (a long interactive
    // run would otherwise grow the list without bound).
    bool keep = true;

  private:
    std::vector<Event> events_;
};

// The far end of one serial line, as a host sees it: fixed at 115,200 baud 8N1.
class Line {
  public:
    // Queue bytes from the host; they reach the board's receiver one per
    // 10 bit times at 115,200 baud, starting at `cycle` (or now, if later):
    // the first byte's start bit goes out then, so it enters the receiver one
    // byte time (5,120 cycles) later. Bytes queue behind earlier sends.
    virtual void send(std::string_view bytes, uint64_t cycle = 0) = 0;
    // Everything the board has sent on this line so far, and taking it.
    virtual const std::string& received() const = 0;
    virtual std::string take_received() = 0;
    // Called for each byte as it arrives at the far end.
    std::function<void(uint8_t)> on_byte;
    // Bytes queued by send() that have not yet entered the receiver.
    virtual size_t pending() const = 0;
    virtual ~Line() = default;
};

class Chip {
  public:
    Chip(); // powered up: every peripheral at its reset value, flash erased
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Power cycle: every peripheral back to its reset value; flash kept; time
    // keeps counting; the outside world (analog sources, pin inputs) kept.
    void reset();

    // The chip's address map: flash, RAM, the boot ROM, then each peripheral
    // window in address order. A CPU side maps these and nothing else.
    const std::vector<Window>& windows() const;

    // Bus: the peripheral windows and the flash (read only) at their chip
    // addresses. Unknown addresses and wrong widths throw Fault.
    uint32_t read(uint32_t address, unsigned width);
    void write(uint32_t address, unsigned width, uint32_t value);
    // The same for a debugger: a refused access throws its Fault without
    // putting it in the trace, and reads do not count towards a poll. A
    // register whose read has an effect (a receive buffer, a status that
    // clears) has it here too, as with a debug probe on the board.
    uint32_t debug_read(uint32_t address, unsigned width);
    void debug_write(uint32_t address, unsigned width, uint32_t value);

    // Time.
    uint64_t now() const;
    void advance_to(uint64_t cycle);
    // The earliest cycle at which some state the firmware can observe changes
    // by itself (a timer match flag rising, a byte arriving or finishing, a
    // conversion completing, a scheduled action), or `never`.
    uint64_t next_event() const;
    // True once the last few reads were the same register returning the same
    // value with no write in between: the CPU is polling, and only time can
    // change the answer. The CPU side may then jump to next_event().
    bool spinning() const;
    // How many reads in a row so far were that same register and answer with
    // nothing changed between (spinning() is this reaching three).
    int repeated_reads() const;
    // True while either UART still has a byte to send (FIFO or shift register).
    bool transmitting() const;
    // How often the firmware has read a UART's line status with nothing left
    // to send since power-up: it is looking for a byte there (a key poll).
    uint64_t receive_polls(int uart) const;
    // Run `action` at `cycle` (the outside world acting: a pin changing, ...).
    void schedule(uint64_t cycle, std::function<void()> action);
    // The register at `address` as messages name it, e.g. "UART0 LSR".
    std::string register_name(uint32_t address) const;

    // The outside world.
    Line& line(int uart); // 0 or 1
    // Externally driven input level (P0.18, the Bluetooth status, is the one the board has).
    void drive_input(int port, int pin, bool level);
    // The level on a pin as the outside world sees it (outputs included).
    bool level(int port, int pin) const;
    // Called at every change of the pin's level as the outside world sees it
    // (what the board's devices react to: the magnetometer's pulse line);
    // Chip::now() is the cycle of the change.
    void watch_pin(int port, int pin, std::function<void(bool level)> watcher);
    // Analog source of one converter input: 10-bit value (0..1023) at a cycle.
    using Analog = std::function<uint16_t(uint64_t cycle)>;
    void set_analog(int converter, int input, Analog source);

    // Flash (512 kB from address 0), and the boot ROM's IAP routine.
    std::vector<uint8_t>& flash();
    // Serves one IAP call: `command` as the firmware filled it, `ram` reads the
    // firmware's RAM (address, destination, length; false if outside RAM).
    // Returns the result table and records the call in the trace.
    using RamReader = std::function<bool(uint32_t address, uint8_t* out, uint32_t length)>;
    std::array<uint32_t, 2> iap(const std::array<uint32_t, 5>& command, const RamReader& ram);
    // `store` is called with every range of flash an erase or a copy changed,
    // before the IAP call returns to the firmware: where the flash lives
    // beyond the chip (the emulator's flash file) keeps up with it. An
    // exception from `store` ends the call, unacknowledged, as a Fault.
    void on_flash_change(std::function<void(uint32_t address, uint32_t length)> store);

    // Power. The supply fails at `cycle` (now, if earlier), like a scheduled
    // outside action: from then on the board is dead until reset() brings the
    // power back; an erase or copy running then is left part done (the model
    // is in flash.cpp). IAP erase and copy take their time inside iap(): the
    // CPU waits, the chip's time moves on (unless iap() is called from within
    // advance_to, as the boot loader's commands are).
    void cut_power_at(uint64_t cycle);
    bool powered() const;
    // The cut still to come, or `never`.
    uint64_t power_cut() const;

    Trace& trace();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The chip's IAP status codes.
namespace iap_status {
inline constexpr uint32_t cmd_success = 0;
inline constexpr uint32_t invalid_command = 1;
inline constexpr uint32_t src_addr_error = 2;
inline constexpr uint32_t dst_addr_error = 3;
inline constexpr uint32_t src_addr_not_mapped = 4;
inline constexpr uint32_t dst_addr_not_mapped = 5;
inline constexpr uint32_t count_error = 6;
inline constexpr uint32_t invalid_sector = 7;
inline constexpr uint32_t sector_not_blank = 8;
inline constexpr uint32_t sector_not_prepared = 9;
inline constexpr uint32_t compare_error = 10;
inline constexpr uint32_t busy = 11;
} // namespace iap_status

} // namespace sim
