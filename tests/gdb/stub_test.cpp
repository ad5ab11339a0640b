// The GDB stub's command table against a fake target: what each packet asks
// of the target and what it answers, the stop replies, and that a client's
// mistakes get an error reply rather than reaching the target.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "emu/gdb_stub.h"
#include "gdb/wire.h"

namespace {

using emu::gdb::Point;

struct Fake_target : emu::gdb::Target {
    std::array<uint32_t, 17> regs{};
    std::map<uint32_t, uint8_t> memory; // readable bytes
    std::vector<std::string> calls;

    uint32_t read_register(int n) override { return regs.at(static_cast<size_t>(n)); }
    void write_register(int n, uint32_t value) override { regs.at(static_cast<size_t>(n)) = value; }
    size_t read_memory(uint32_t address, uint8_t* out, size_t length) override {
        size_t n = 0;
        for (; n < length && memory.count(address + static_cast<uint32_t>(n)); ++n) {
            out[n] = memory[address + static_cast<uint32_t>(n)];
        }
        return n;
    }
    bool write_memory(uint32_t address, const uint8_t* data, size_t length) override {
        for (size_t i = 0; i < length; ++i) {
            if (!memory.count(address + static_cast<uint32_t>(i))) {
                return false;
            }
        }
        for (size_t i = 0; i < length; ++i) {
            memory[address + static_cast<uint32_t>(i)] = data[i];
        }
        return true;
    }
    bool insert_point(Point kind, uint32_t address, uint32_t length) override {
        calls.push_back("insert " + std::to_string(static_cast<int>(kind)) + " " +
                        std::to_string(address) + " " + std::to_string(length));
        return true;
    }
    bool remove_point(Point kind, uint32_t address, uint32_t length) override {
        calls.push_back("remove " + std::to_string(static_cast<int>(kind)) + " " +
                        std::to_string(address) + " " + std::to_string(length));
        return true;
    }
    void resume(const emu::gdb::Resume& how) override {
        calls.push_back(!how.step ? "continue"
                        : how.end
                            ? "step " + std::to_string(how.start) + ".." + std::to_string(how.end)
                            : "step");
    }
    void interrupt() override { calls.push_back("interrupt"); }
    std::string monitor(const std::string& command) override {
        calls.push_back("monitor " + command);
        return command == "quiet" ? "" : "said " + command;
    }
    void detach() override { calls.push_back("detach"); }
    void kill() override { calls.push_back("kill"); }
};

// A stub with acknowledgements off, so that replies compare plainly.
struct Stub_test : ::testing::Test {
    Fake_target target;
    emu::gdb::Stub stub{target};

    void SetUp() override { ASSERT_EQ(send("QStartNoAckMode"), "+" + emu::gdb::frame("OK")); }

    std::string send(const std::string& payload) { return stub.receive(client_packet(payload)); }
    // The one reply's payload (run lengths undone).
    std::string ask(const std::string& payload) {
        std::string wire = send(payload);
        EXPECT_GE(wire.size(), 4u) << payload;
        EXPECT_EQ(wire[0], '$') << payload;
        std::string body = wire.substr(1, wire.size() - 4);
        std::string out;
        for (size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '*') {
                out.append(static_cast<size_t>(body[++i] - 29), out.back());
            } else {
                out.push_back(body[i]);
            }
        }
        return out;
    }
};

TEST_F(Stub_test, packets_map_to_the_target) {
    target.regs[0] = 0x11223344;
    target.regs[15] = 0x000001F0;
    target.regs[16] = 0x600000DF;
    for (uint32_t a = 0x40000000; a < 0x40000008; ++a) {
        target.memory[a] = static_cast<uint8_t>(a);
    }
    struct Case {
        std::string packet;
        std::string reply;
    };
    const Case cases[] = {
        {"p0", "44332211"},
        {"pf", "f0010000"},
        {"p19", "df000060"}, // cpsr is GDB's register 25
        {"p10", "E01"},
        {"pzz", "E01"},
        {"P1=78563412", "OK"},
        {"p1", "78563412"},
        {"P1=7856", "E01"},
        {"m40000000,4", "00010203"},
        {"m40000006,4", "0607"}, // what could be read, up to the first byte that cannot
        {"m50000000,4", "E01"},
        {"m40000000", "E01"},
        {"M40000000,2:abcd", "OK"},
        {"m40000000,2", "abcd"},
        {"M40000000,2:abc", "E01"},
        {"M40000000,3:abcd", "E01"},
        {"M50000000,1:00", "E01"},
        {"X40000004,2:}]*", "OK"}, // binary: '}' escaped, then '*'
        {"m40000004,2", "7d2a"},
        {"X40000000,0:", "OK"}, // the probe GDB sends first
        {"Z0,1a4,2", "OK"},
        {"z0,1a4,2", "OK"},
        {"Z2,40007e80,4", "OK"},
        {"Z4,e0004018,4;X1,0", "OK"},
        {"Z9,0,0", ""},
        {"Z2,zz,4", "E01"},
        {"qRcmd,7374617473", emu::gdb::to_hex("said stats\n")},
        {"qRcmd,7175696574", "OK"},
        {"qRcmd,7", "E01"},
        {"qAttached", "1"},
        {"qTStatus", ""},
        {"vMustReplyEmpty", ""},
        {"vCont?", "vCont;c;C;s;S;r"},
        {"Hg0", "OK"},
        {"!", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
    }
    EXPECT_EQ(target.regs[1], 0x12345678u);
    const std::vector<std::string> calls = {
        "insert 0 420 2",        "remove 0 420 2", "insert 2 1073774208 4",
        "insert 4 3758112792 4", "monitor stats",  "monitor quiet",
    };
    EXPECT_EQ(target.calls, calls);
}

TEST_F(Stub_test, all_registers_in_the_descriptions_order) {
    for (size_t n = 0; n < 17; ++n) {
        target.regs[n] = static_cast<uint32_t>(n);
    }
    std::string all = ask("g");
    ASSERT_EQ(all.size(), 17u * 8);
    EXPECT_EQ(all.substr(0, 8), "00000000");
    EXPECT_EQ(all.substr(16 * 8), "10000000");
    std::string changed = all.substr(0, 8) + "efbeadde" + all.substr(16);
    EXPECT_EQ(ask("G" + changed), "OK");
    EXPECT_EQ(target.regs[1], 0xDEADBEEFu);
    EXPECT_EQ(ask("G" + changed.substr(8)), "E01");
}

TEST_F(Stub_test, target_description_comes_in_parts) {
    std::string xml;
    for (size_t offset = 0;;) {
        char request[64];
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,100", offset);
        std::string part = ask(request);
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        offset += part.size() - 1;
        if (part[0] == 'l') {
            break;
        }
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, emu::gdb::Stub::target_xml);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.core"), std::string::npos);
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E00");
}

TEST_F(Stub_test, resume_waits_for_the_stop_and_ctrl_c_interrupts) {
    EXPECT_EQ(send("c"), "");
    EXPECT_TRUE(stub.running());
    // Packets other than the interrupt are not for a running target.
    EXPECT_EQ(send("g"), "");
    EXPECT_EQ(stub.receive("\x03"), "");
    emu::gdb::Stop stop;
    stop.signal = 2;
    EXPECT_EQ(stub.stopped(stop), emu::gdb::frame("T02"));
    EXPECT_FALSE(stub.running());
    EXPECT_EQ(ask("?"), "T02");

    EXPECT_EQ(send("vCont;s:1"), "");
    emu::gdb::Stop watch;
    watch.watch = true;
    watch.kind = Point::read;
    watch.data_address = 0x40007E80;
    watch.note = "hi";
    EXPECT_EQ(stub.stopped(watch), stub.console("hi\n") + emu::gdb::frame("T05rwatch:40007e80;"));
    EXPECT_EQ(stub.console("hi\n"), emu::gdb::frame("O68690a"));
    EXPECT_EQ(send("vCont;r1a0,1b4:1"), "");
    stub.stopped(emu::gdb::Stop{});
    EXPECT_EQ(ask("vCont;x"), "E01");
    const std::vector<std::string> calls = {"continue", "interrupt", "step", "step 416..436"};
    EXPECT_EQ(target.calls, calls);
}

TEST_F(Stub_test, detach_and_kill_end_the_connection) {
    EXPECT_EQ(ask("D"), "OK");
    EXPECT_TRUE(stub.ended());
    EXPECT_EQ(send("g"), "");
    Fake_target other;
    emu::gdb::Stub killed{other};
    EXPECT_EQ(killed.receive(client_packet("k")), "+");
    EXPECT_TRUE(killed.ended());
    const std::vector<std::string> detach = {"detach"}, kill = {"kill"};
    EXPECT_EQ(target.calls, detach);
    EXPECT_EQ(other.calls, kill);
}

TEST(Gdb_stub, acknowledges_until_told_not_to_and_repeats_on_request) {
    Fake_target target;
    emu::gdb::Stub stub{target};
    EXPECT_EQ(stub.receive(client_packet("qAttached")), "+" + emu::gdb::frame("1"));
    EXPECT_EQ(stub.receive("-"), emu::gdb::frame("1"));
    EXPECT_EQ(stub.receive("$g#00"), "-");
    EXPECT_EQ(stub.receive("+"), "");
}

} // namespace
