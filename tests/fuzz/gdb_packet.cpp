// The GDB stub's packet layer and command table under libFuzzer. The first
// byte seeds how the rest, a client's byte stream, is cut into reads; the
// stream goes to a stub over a small fake board. Whatever comes in, every
// frame the stub sends back must be well formed (its checksum right, its
// body within the packet size), and a reader fed the same stream in one
// piece or byte by byte must see the same inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/gdb_stub.h"

namespace {

using namespace emu::gdb;

struct Small_board : Target {
    uint32_t regs[17] = {};
    uint8_t ram[64] = {};
    bool running = false;

    uint32_t read_register(int n) override { return regs[n]; }
    void write_register(int n, uint32_t value) override { regs[n] = value; }
    size_t read_memory(uint32_t address, uint8_t* out, size_t length) override {
        size_t n = 0;
        for (; n < length && address + n < sizeof ram; ++n) {
            out[n] = ram[address + n];
        }
        return n;
    }
    bool write_memory(uint32_t address, const uint8_t* data, size_t length) override {
        if (address >= sizeof ram || length > sizeof ram - address) {
            return false;
        }
        for (size_t i = 0; i < length; ++i) {
            ram[address + i] = data[i];
        }
        return true;
    }
    bool insert_point(Point, uint32_t, uint32_t) override { return true; }
    bool remove_point(Point, uint32_t, uint32_t) override { return true; }
    void resume(const Resume&) override { running = true; }
    void interrupt() override {}
    std::string monitor(const std::string& command) override { return command; }
    void detach() override {}
    void kill() override {}
};

void check_output(const std::string& out) {
    Reader reader;
    std::vector<Input> inputs;
    reader.feed(out, inputs);
    if (reader.inside()) {
        std::abort();
    }
    for (const Input& input : inputs) {
        if (input.kind == Input::Kind::bad || input.kind == Input::Kind::interrupt) {
            std::abort();
        }
    }
}

bool same(const std::vector<Input>& a, const std::vector<Input>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].payload != b[i].payload) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    uint32_t state = data[0] * 2654435761u + 1;
    std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<Input> whole, bytes;
    Reader one, each;
    one.feed(stream, whole);
    for (char c : stream) {
        each.feed(std::string(1, c), bytes);
    }
    if (!same(whole, bytes)) {
        std::abort();
    }
    for (const Input& input : whole) {
        if (input.payload.size() > max_packet) {
            std::abort();
        }
    }

    Small_board board;
    Stub stub(board);
    for (size_t at = 0; at < stream.size() && !stub.ended();) {
        state = state * 1103515245u + 12345u;
        size_t n = std::min<size_t>(1 + (state >> 16) % 64, stream.size() - at);
        check_output(stub.receive(std::string_view(stream).substr(at, n)));
        at += n;
        if (stub.running()) {
            Stop stop;
            stop.note = "stopped";
            check_output(stub.stopped(stop));
        }
    }
    return 0;
}
