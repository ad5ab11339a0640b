// The GDB remote stub's commands: each packet letter maps to a small handler
// that asks the target (the board, through an interface small enough to fake
// in a test) and builds the reply. Framing is emu/gdb_packet.h's; the socket
// and the board's run loop are the session's.
//
// All-stop mode, one thread, no extended mode. Registers are r0-r15 and cpsr
// as the target description says (cpsr is GDB's register 25, as in its own
// ARM description); `g` sends the 17 in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/gdb_packet.h"

namespace emu::gdb {

// GDB's Z/z types.
enum class Point { software = 0, hardware = 1, write = 2, read = 3, access = 4 };

// The CPU stopped: why, as the stop reply says it.
struct Stop {
    int signal = 5; // SIGTRAP; SIGINT after Ctrl-C, SIGSEGV or SIGILL for a fault
    bool watch = false;
    Point kind = Point::write; // which watchpoint, when `watch`
    uint32_t data_address = 0;
    std::string note; // a line for the user's console before the reply ("board halted at ...")
};

// How the CPU is to go on.
struct Resume {
    bool step = false; // one instruction
    // Range stepping (vCont;r): step on while the PC stays in [start, end),
    // which lets GDB step over a source line in one request.
    uint32_t start = 0;
    uint32_t end = 0;
};

class Target {
  public:
    virtual ~Target() = default;
    // 0..15 are r0..r15, 16 is cpsr.
    virtual uint32_t read_register(int n) = 0;
    virtual void write_register(int n, uint32_t value) = 0;
    // Reads from `address` up to the first byte that cannot be read; returns
    // how many were read.
    virtual size_t read_memory(uint32_t address, uint8_t* out, size_t length) = 0;
    virtual bool write_memory(uint32_t address, const uint8_t* data, size_t length) = 0;
    virtual bool insert_point(Point kind, uint32_t address, uint32_t length) = 0;
    virtual bool remove_point(Point kind, uint32_t address, uint32_t length) = 0;
    // The CPU runs on as `how` says; the stub is told of the stop later,
    // through Stub::stopped.
    virtual void resume(const Resume& how) = 0;
    // Ctrl-C: stop the running CPU soon, then Stub::stopped with SIGINT.
    virtual void interrupt() = 0;
    // A `monitor` command; returns what to show the user.
    virtual std::string monitor(const std::string& command) = 0;
    // The client leaves (detach) or ends the run (kill).
    virtual void detach() = 0;
    virtual void kill() = 0;
};

class Stub {
  public:
    explicit Stub(Target& target) : target_(target) {}

    // Bytes from the client in; bytes to send back out.
    std::string receive(std::string_view bytes);
    // The target stopped after resume or interrupt: the stop reply, framed.
    std::string stopped(const Stop& stop);
    // Text for the user's console while the CPU runs (`O` packets).
    std::string console(std::string_view text) const;

    bool running() const { return running_; }
    // Detached or killed: nothing more to say on this connection.
    bool ended() const { return ended_; }

    // The target description sent in qXfer:features:read.
    static const std::string_view target_xml;

  private:
    // A handler's reply payload, or nothing when the reply comes later (the
    // CPU was resumed) or never (kill).
    using Reply = std::optional<std::string>;
    using Handler = Reply (Stub::*)(std::string_view args);
    struct Command {
        char letter;
        Handler handler;
    };
    static const Command commands[];

    std::string handle(std::string_view packet);
    std::string reply(std::string_view payload);
    std::string stop_reply(const Stop& stop) const;

    Reply why_stopped(std::string_view);
    Reply read_registers(std::string_view);
    Reply write_registers(std::string_view hex);
    Reply read_register(std::string_view args);
    Reply write_register(std::string_view args);
    Reply read_memory(std::string_view args);
    Reply write_memory(std::string_view args);
    Reply write_binary(std::string_view args);
    Reply insert_point(std::string_view args);
    Reply remove_point(std::string_view args);
    Reply resume_continue(std::string_view);
    Reply resume_step(std::string_view);
    Reply query(std::string_view packet);
    Reply set_mode(std::string_view packet);
    Reply v_packet(std::string_view packet);
    Reply detach(std::string_view);
    Reply kill(std::string_view);
    Reply ok(std::string_view);

    Reply features(std::string_view args);
    Reply monitor(std::string_view hex);
    Reply point(std::string_view args, bool insert);
    Reply resume(const Resume& how);
    Reply write_bytes(uint32_t address, std::string_view bytes, uint32_t length);

    Target& target_;
    Reader reader_;
    Stop last_stop_;
    std::string last_reply_;
    bool acks_ = true;
    bool running_ = false;
    bool ended_ = false;
};

} // namespace emu::gdb
