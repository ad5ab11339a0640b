// The peripherals of the simulated chip, one class each, and what they share.
// Internal to sim/: users see only sim/chip.h.
//
// Every device answers for one window of the address map. Chip checks each
// access against the device's register table (offset, width, read/write)
// before the device sees it, so the devices' switches only handle accesses
// that are well formed. Time is lazy: Chip calls a device's advance_to()
// before each access to it and every device's at every cycle that some
// next_event() names, so a device only ever moves forward and records its
// events at the cycle they happen.
//
// Chip keeps the devices' earliest next event and asks again only after a
// write, an event or a reset, so a device's next event may move only then
// (or through its far end's send, which tells Chip): never on a read, nor on
// an advance_to() that reaches no event.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/chip.h"
#include "sim/flash_map.h"

namespace sim {

// `unmodelled`: a register the chip has that this model leaves out; any access
// to it is a Fault of that kind, naming it (its width is the chip's, unchecked).
enum class Access { read_write, read_only, write_only, unmodelled };

struct Reg_info {
    uint32_t offset;
    unsigned width; // bytes
    std::string_view name;
    Access access = Access::read_write;
};

// A device turning down an access that its register table allows (a
// conversion started with no input selected, a feature not modelled). Chip
// turns it into a Fault naming the address and register.
struct Refusal {
    Fault::Kind kind;
    std::string detail;
};
[[noreturn]] inline void refuse(std::string detail, Fault::Kind kind = Fault::Kind::misuse) {
    throw Refusal{kind, std::move(detail)};
}

// What every device sees of the chip: its clock and its trace.
struct Context {
    const uint64_t& now;
    Trace& trace;

    void record(uint64_t cycle, Event::Kind kind, uint32_t a = 0, uint32_t b = 0,
                uint32_t c = 0) const {
        Event event;
        event.cycle = cycle;
        event.kind = kind;
        event.a = a;
        event.b = b;
        event.c = c;
        trace.record(std::move(event));
    }
    void fault(std::string text) const {
        Event event;
        event.cycle = now;
        event.kind = Event::Kind::fault;
        event.text = std::move(text);
        trace.record(std::move(event));
    }
};

class Device {
  public:
    explicit Device(const Context& context) : ctx_(context) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual std::span<const Reg_info> registers() const = 0;
    virtual void reset() = 0;
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;
    // Whether that write would change anything the firmware could observe. A
    // write that changes nothing (an LED switched off again on every pass of
    // a polling loop) must not hide the poll from the spinning check.
    virtual bool write_changes(uint32_t, uint32_t) const { return true; }
    // Brings the device's state forward to `cycle` (never backwards).
    virtual void advance_to(uint64_t) {}
    // The next cycle at which the device changes state by itself, or never.
    virtual uint64_t next_event() const { return never; }

  protected:
    const Context& ctx_;
};

// Timer 0: IR, TCR, MCR, MR0 (timer.cpp).
class Timer final : public Device {
  public:
    using Device::Device;
    std::span<const Reg_info> registers() const override;
    void reset() override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void advance_to(uint64_t cycle) override;
    uint64_t next_event() const override;

  private:
    bool counting() const { return (tcr_ & 3) == 1; }
    uint64_t next_match() const;
    void settle(); // takes TC's value at now as the new starting point

    uint32_t ir_ = 0, tcr_ = 0, mcr_ = 0, mr0_ = 0;
    uint32_t tc_ = 0;      // TC at cycle base_
    uint64_t base_ = 0;    //
    bool matched_ = false; // TC == MR0 at base_ has already been seen
};

// The far end of a serial line: a host at 115,200 baud (uart.cpp).
class Far_end final : public Line {
  public:
    // `moved` is set whenever a send changes when the next byte arrives.
    Far_end(const uint64_t& now, bool& moved) : now_(now), moved_(moved) {}
    void send(std::string_view bytes, uint64_t cycle = 0) override;
    const std::string& received() const override { return received_; }
    std::string take_received() override { return std::exchange(received_, {}); }
    size_t pending() const override { return queue_.size(); }

    uint64_t next_arrival() const { return queue_.empty() ? never : queue_.front().first; }
    uint8_t take_arrival();
    void deliver(uint8_t byte); // a byte from the board reached the host

  private:
    const uint64_t& now_;
    bool& moved_;
    std::deque<std::pair<uint64_t, uint8_t>> queue_; // arrival cycle, byte
    uint64_t line_free_ = 0;                         // when the host may start its next byte
    std::string received_;
};

// UART0 and UART1 (uart.cpp).
class Uart final : public Device {
  public:
    Uart(const Context& context, int index, Far_end& far_end)
        : Device(context), index_(index), far_end_(far_end) {}
    std::span<const Reg_info> registers() const override;
    void reset() override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void advance_to(uint64_t cycle) override;
    uint64_t next_event() const override;
    bool transmitting() const { return shifting_; }
    // LSR reads with nothing left to send: the firmware looking for a byte.
    uint64_t receive_polls() const { return receive_polls_; }

  private:
    uint32_t divisor() const { return uint32_t{dlm_} << 8 | dll_; }
    bool dlab() const { return (lcr_ & 0x80) != 0; }
    uint64_t frame_bits() const;
    // The line runs at the host's rate and frame, so a byte either way gets through.
    bool host_can_read() const;
    void start_shifting(uint64_t cycle);
    void finish_shifting();
    void arrive();

    const int index_;
    Far_end& far_end_;
    uint8_t dll_ = 1, dlm_ = 0, ier_ = 0, fcr_ = 0, lcr_ = 0;
    bool overrun_ = false;
    uint8_t rbr_ = 0; // the last byte read: what RBR shows with the FIFO empty
    std::deque<uint8_t> rx_fifo_, tx_fifo_;
    bool shifting_ = false;
    uint8_t shift_byte_ = 0;
    uint64_t shift_done_ = never;
    uint64_t receive_polls_ = 0;
};

// Legacy GPIO ports 0 and 1 (gpio.cpp).
class Gpio final : public Device {
  public:
    using Device::Device;
    std::span<const Reg_info> registers() const override;
    void reset() override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    bool write_changes(uint32_t offset, uint32_t value) const override;

    uint32_t levels(int port) const {
        return (latch_[port] & dir_[port]) | (input_[port] & ~dir_[port]);
    }
    void drive(int port, int pin, bool level);
    // Called with every level change of a watched pin (Chip::watch_pin).
    void watch(int port, int pin, std::function<void(bool level)> watcher);

  private:
    void change(int port, uint32_t* field, uint32_t value);

    struct Watch {
        int port;
        uint32_t bit;
        std::function<void(bool)> call;
    };
    std::vector<Watch> watches_;
    std::array<uint32_t, 2> watched_{}; // the pins of watches_, per port

    std::array<uint32_t, 2> dir_{}, latch_{};
    std::array<uint32_t, 2> input_{}; // the outside world's drive: kept across reset
};

// Pin connect block: PINSEL0, PINSEL1 as plain storage (system.cpp).
class Pin_select final : public Device {
  public:
    using Device::Device;
    std::span<const Reg_info> registers() const override;
    void reset() override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

  private:
    std::array<uint32_t, 2> pinsel_{};
};

// System control: memory accelerator, PLL, peripheral-bus divider (system.cpp).
class System_control final : public Device {
  public:
    using Device::Device;
    std::span<const Reg_info> registers() const override;
    void reset() override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void advance_to(uint64_t cycle) override;
    uint64_t next_event() const override { return lock_at_; }

  private:
    void feed(uint8_t value);

    uint8_t mamcr_ = 0, mamtim_ = 0, vpbdiv_ = 0;
    uint8_t pllcon_ = 0, pllcfg_ = 0;         // as written
    uint8_t active_con_ = 0, active_cfg_ = 0; // as committed by the last feed
    bool fed_aa_ = false;
    bool locked_ = false;
    uint64_t lock_at_ = never;
};

// Vectored interrupt controller: the two registers the firmware touches (system.cpp).
class Vic final : public Device {
  public:
    using Device::Device;
    std::span<const Reg_info> registers() const override;
    void reset() override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

  private:
    uint32_t vect_addr_ = 0;
};

// A/D converters 0 and 1 (adc.cpp).
class Adc final : public Device {
  public:
    Adc(const Context& context, std::array<Chip::Analog, 8>& sources)
        : Device(context), sources_(sources) {}
    std::span<const Reg_info> registers() const override;
    void reset() override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void advance_to(uint64_t cycle) override;
    uint64_t next_event() const override { return done_at_; }

  private:
    void start(uint32_t control);

    std::array<Chip::Analog, 8>& sources_;
    uint32_t cr_ = 0;
    uint16_t result_ = 0, sample_ = 0;
    uint8_t channel_ = 0, sample_channel_ = 0; // CHN of the result, of the conversion running
    bool done_ = false;
    uint64_t done_at_ = never;
};

// The 512 kB flash and the boot ROM's IAP routine (flash.cpp).
class Flash {
  public:
    explicit Flash(const Context& context);
    void reset() { prepared_.reset(); }
    std::vector<uint8_t>& bytes() { return bytes_; }
    uint32_t read(uint32_t address, unsigned width) const;
    // Serves one call that starts now; the routine returns at `end`, or the
    // power fails at `power_cut` first and leaves an erase or copy part done.
    struct Call {
        std::array<uint32_t, 2> result;
        uint64_t end;
    };
    Call iap(const std::array<uint32_t, 5>& command, const Chip::RamReader& ram,
             uint64_t power_cut);

    static constexpr unsigned sector_count = flash_sector_count;
    // See Chip::on_flash_change.
    std::function<void(uint32_t address, uint32_t length)> on_change;

  private:
    uint32_t prepare(uint32_t first, uint32_t last);
    uint32_t erase(uint32_t first, uint32_t last);
    uint32_t copy(uint32_t to, uint32_t from, uint32_t count, const Chip::RamReader& ram);
    void changed(uint32_t address, uint32_t length);
    // How much of an operation of `cycles` gets done before the power cut
    // (1: all of it); sets end_.
    double progress(uint64_t cycles);

    const Context& ctx_;
    uint64_t power_cut_ = never;
    uint64_t end_ = 0;
    std::vector<uint8_t> bytes_;
    std::bitset<sector_count> prepared_;
};

} // namespace sim
