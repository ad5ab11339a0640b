// The tool on a real line: a pty with a scripted peer on its other side, and
// connections that cannot work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "lib/dialogue.h"
#include "support/frames.h"
#include "tools/fake_board.h"
#include "tools/vane/log_run.h"

namespace vane::tool {
namespace {

using test::String_sink;

std::string error_of(const std::string& endpoint_text) {
    std::string error;
    auto endpoint = link_endpoint(endpoint_text, error);
    if (!endpoint) {
        return error;
    }
    try {
        Link link(*endpoint);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(Link, connections_that_cannot_work) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/vane-no-such-device", "cannot open /dev/vane-no-such-device: No such file"},
        {"/dev/null", "/dev/null is not a serial device"},
        {"tcp:127.0.0.1:1", "cannot connect to tcp:127.0.0.1:1"},
        {"tcp:localhost:0", "port must be a number"},
        // Every name but tcp:... is a path: the emulator's endpoint kinds mean nothing here.
        {"stdio", "cannot open stdio: No such file or directory"},
        {"pty:x", "cannot open pty:x: No such file or directory"},
        {"", "no device given: name a serial device (a path) or tcp:HOST:PORT"},
    };
    for (auto [endpoint, error] : cases) {
        EXPECT_NE(error_of(endpoint).find(error), std::string::npos) << error_of(endpoint);
    }
}

// The far end of a pty, as a board would hold it.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
        }
    }
    ~Pty() {
        if (master >= 0) {
            close(master);
        }
        close(slave);
    }
    Endpoint endpoint() const {
        Endpoint e;
        e.kind = Endpoint::Kind::device;
        e.path = path;
        return e;
    }
    // Waits (bounded) for `byte` from the tool.
    bool wait_for(char byte) {
        for (int i = 0; i < 100; ++i) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (read(master, &c, 1) == 1 && c == byte) {
                return true;
            }
        }
        return false;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

TEST(Link, a_device_held_by_another_process_is_refused) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Link first(pty.endpoint());
    EXPECT_EQ(error_of(pty.path), pty.path + ": device is in use by another process");
}

TEST(Link, a_silent_board_ends_in_an_error_not_a_hang) {
    Pty pty;
    Link link(pty.endpoint());
    Dialogue d(link);
    try {
        d.read();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("no answer from the board on " + pty.path),
                  std::string::npos);
    }
}

std::string frame(unsigned counter, int a, int b) {
    return support::binary_frame(counter, {a, b});
}

// A run of magx and yaw, started with "#".
Active_run start_magx_yaw_run(Link& link) {
    Run_options options;
    options.channels = Channel_set{true, false, false, false, false, false, false, false, true};
    return start_run(link, options);
}

TEST(Link, log_resynchronises_and_counts_losses) {
    Pty pty;
    // Frames 0..39 with 0x5A and 0x41 values; noise after frame 9, frames 20
    // to 22 missing, a stray "Z" after 30, and frame 35 cut short.
    std::string stream;
    for (unsigned n = 0; n < 40; ++n) {
        if (n >= 20 && n <= 22) {
            continue;
        }
        std::string f = frame(n, 0x5A, 0x341);
        if (n == 35) {
            f.resize(5);
        }
        stream += f;
        if (n == 9) {
            stream += "\x01garbage A Z";
        }
        if (n == 30) {
            stream += "Z";
        }
    }
    std::thread peer([&] {
        if (pty.wait_for('#')) {
            pty.send(stream);
        }
        pty.wait_for(' ');
    });
    Link link(pty.endpoint());
    Active_run run = start_magx_yaw_run(link);
    String_sink csv;
    volatile std::sig_atomic_t never = 0;
    Log_summary s = log_run(*test::reading(link, run), {36, 0, {}}, csv, never);
    peer.join();
    EXPECT_EQ(s.counts.frames, 36u);
    EXPECT_EQ(s.counts.gaps, 2u);
    EXPECT_EQ(s.counts.lost, 4u); // 20, 21, 22 and the cut 35
    EXPECT_EQ(s.counts.resyncs, 3u);
    std::istringstream lines(csv.text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "counter,host_time,magx,yaw,frame_time");
    int rows = 0;
    while (std::getline(lines, line)) {
        ++rows;
        EXPECT_NE(line.find(",90,833,"), std::string::npos) << line;
    }
    EXPECT_EQ(rows, 36);
}

// The emulator ends (or an adapter is pulled) during a run: the tool says
// the line closed, not what a write to the closed line would say, and keeps
// what it got.
TEST(Link, a_line_that_closes_during_a_log_is_reported_with_the_summary) {
    Pty pty;
    std::thread peer([&] {
        if (pty.wait_for('#')) {
            std::string frames;
            for (unsigned n = 0; n < 5; ++n) {
                frames += frame(n, 1, 2);
            }
            pty.send(frames);
        }
        usleep(300000); // the frames are read before the line goes
        close(pty.master);
        pty.master = -1;
    });
    Link link(pty.endpoint());
    Active_run run = start_magx_yaw_run(link);
    String_sink csv;
    volatile std::sig_atomic_t never = 0;
    try {
        log_run(*test::reading(link, run), {0, 0, {}}, csv, never);
        ADD_FAILURE() << "no error";
    } catch (const Run_failed& e) {
        EXPECT_EQ(std::string(e.what()), pty.path + ": the line closed (the other side hung up)");
        EXPECT_EQ(e.summary.counts.frames, 5u);
        EXPECT_TRUE(summary_line(e.summary).starts_with("5 frames, ")) << summary_line(e.summary);
    }
    peer.join();
    EXPECT_EQ(std::count(csv.text.begin(), csv.text.end(), '\n'), 6);
}

} // namespace
} // namespace vane::tool
