// The truth file's frame numbers: conversions go to the next frame that ends
// on either line, binary or ASCII, whatever text comes between, including
// counters whose bytes look like the other mode's.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "sim/truth.h"
#include "support/frames.h"

namespace {

TEST(Truth_writer, conversions_take_the_counter_of_the_next_frame_to_end) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
    sim::Truth_writer truth(file.get());
    uint64_t cycle = 0;
    auto convert = [&](size_t channel) {
        sim::Conversion c;
        c.cycle = ++cycle;
        c.channel = channel;
        c.noise_free_counts = static_cast<uint16_t>(100 + cycle);
        truth.conversion(c);
    };
    auto send = [&](int uart, const std::string& bytes) {
        for (char b : bytes) {
            truth.byte(uart, static_cast<uint8_t>(b));
        }
    };
    send(0, "\r\nA\tb menu text with an A in it\r\n");
    convert(0);
    convert(5);
    send(0, support::binary_frame(2345, {512, 760})); // 0x09 0x29: a tab first
    convert(3);
    send(1, support::ascii_frame(7, {515}));
    convert(8);
    send(0, support::binary_frame(0x0930, {90})); // a tab and a digit
    send(0, support::binary_frame(3, {}));        // no channels: no rows
    convert(2);
    send(0, std::string(support::binary_frame(4, {1, 2})).substr(0, 6)); // cut short
    truth.finish();
    ASSERT_TRUE(truth.good());

    std::string text(static_cast<size_t>(std::ftell(file.get())), '\0');
    std::rewind(file.get());
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), file.get()), text.size());
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line + "\n", sim::Truth_writer::header());
    std::vector<std::string> frames, channels, counts;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream split(line);
        for (std::string s; std::getline(split, s, ',');) {
            f.push_back(s);
        }
        ASSERT_GE(f.size(), 18u) << line;
        frames.push_back(f[2]);
        channels.push_back(f[3]);
        counts.push_back(f[17]);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"2345", "2345", "7", "2352", ""}));
    EXPECT_EQ(channels, (std::vector<std::string>{"magx", "accz", "accx", "yaw", "magz"}));
    EXPECT_EQ(counts, (std::vector<std::string>{"101", "102", "103", "104", "105"}));
}

} // namespace
