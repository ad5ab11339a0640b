// The sensor models: counts from the board's true state through the profile's
// figures (written out here as the test's own expectations), the range
// select and the magnetometer's set pulse read from the chip's pins, the
// board's own errors drawn from a seed or read from a file, and a profile or
// errors file with a figure missing or absurd refused with its place, and a
// profile file of a few figures laid over the built-in one.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "common/sensor_profile.h"
#include "common/wiring.h"
#include "sim/board_errors.h"
#include "sim/disturbance.h"
#include "sim/sensor_model.h"

namespace {

// The figures of data/sensor_profile.json that the expectations use.
constexpr double counts_per_v = 1024 / 3.3;
// Mid-scale in counts: 1.65 V times 1024 / 3.3 is 512. The expectations below start from it and
// add the signal, so a channel with no input reads 512 in either range direction.
constexpr double zero_counts = 512; // every sensor's zero level is 1.65 V
// Indexed by the range number handed to read(). At range 0, 1 g moves the output 0.8 V, about 248
// counts; at range 3 it is 0.2 V, about 62 counts.
constexpr std::array<double, 4> accel_mv_per_g = {800, 600, 300, 200};
constexpr double gyro_mv_per_dps = 3.3;
constexpr double field_ut = 48;
// 3.25 V is 1008.5 counts and 0.05 V is 15.5, taken to the nearest count. The saturation test
// compares exactly, so these must be whole results and not bounds.
constexpr uint16_t rail_high = 1008; // 3.25 V
constexpr uint16_t rail_low = 16;    // 0.05 V
// White noise is under a count rms on every channel: five is far out.
constexpr int noise_counts = 5;

// The order matters: the values index sim::sensor_inputs, and tests reach an axis by adding 0 to 2
// to magx or accx, so each x, y, z triple must stay consecutive.
enum Channel : size_t { magx, magy, magz, accx, accy, accz, pitch, roll, yaw };

// Builds a model of a board without errors of its own, in the built-in profile's environment, so
// the expected counts follow from the profile's figures alone. The motion is given as text, and a
// text that does not parse fails the calling test with the parser's message.
std::shared_ptr<sim::Sensor_model> ideal(const std::string& motion_text, uint64_t noise_seed = 1) {
    std::string error;
    std::shared_ptr<sim::Motion> motion = sim::parse_motion(motion_text, error);
    EXPECT_TRUE(motion) << error;
    const sim::Sensor_profile& profile = sim::default_profile();
    return std::make_shared<sim::Sensor_model>(profile, sim::ideal_board(), motion,
                                               profile.environment, noise_seed);
}

// The channel's counts at `t`: noisy (from `cycle`) and noise-free.
std::pair<int, int> read(const sim::Sensor_model& m, size_t channel, double t, int range = 0,
                         int polarity = 1) {
    // Both readings come from one truth at one time, so they differ only by noise. The cycle
    // number picks the noise sample, which makes a reading repeatable for a given seed and time;
    // std::nullopt in its place leaves the noise out. The pair is noisy first, noise-free second.
    sim::Truth truth = m.truth(t);
    auto cycle = static_cast<uint64_t>(t * sim::pclk_hz);
    return {m.counts(m.volts(channel, truth, t, range, polarity, cycle)),
            m.counts(m.volts(channel, truth, t, range, polarity, std::nullopt))};
}

TEST(Sensor_model, still_on_each_face_each_accelerometer_axis_reads_zero_g_plus_or_minus_one_g) {
    struct Face {
        const char* motion;
        std::array<int, 3> g; // along accx, accy, accz
    };
    // The figures are specific force, not gravity: a board lying level is held up by its support
    // and reads +1 g on z, and turned over it reads -1 g. The six poses put each axis both up and
    // down, which would show a swapped axis or a wrong sign.
    const std::vector<Face> faces = {
        {"still", {0, 0, 1}},         {"still:180,0,0", {0, 0, -1}}, {"still:0,-90,0", {1, 0, 0}},
        {"still:0,90,0", {-1, 0, 0}}, {"still:90,0,0", {0, 1, 0}},   {"still:-90,0,0", {0, -1, 0}},
    };
    for (const Face& face : faces) {
        auto m = ideal(face.motion);
        for (int range = 0; range < 4; ++range) {
            SCOPED_TRACE(std::string(face.motion) + " range " + std::to_string(range));
            for (size_t axis = 0; axis < 3; ++axis) {
                // For +1 g at range 0 this is 512 + 0.8 * 310.3 = 760.2, so a noise-free reading
                // of 760 passes. The half count allowed there covers rounding to a whole count and
                // nothing more.
                double expected =
                    zero_counts + face.g[axis] * accel_mv_per_g[range] / 1000 * counts_per_v;
                for (double t : {0.5, 1.25, 7.0}) {
                    auto [noisy, clean] = read(*m, accx + axis, t, range);
                    EXPECT_NEAR(clean, expected, 0.5) << "axis " << axis;
                    EXPECT_NEAR(noisy, expected, noise_counts) << "axis " << axis;
                }
            }
        }
    }
}

TEST(Sensor_model, spinning_about_an_axis_shows_on_its_rate_channel_alone) {
    struct Spin {
        char axis;
        size_t channel;
    };
    // The rate channels are not in x, y, z order: rotation about x is roll and about y is pitch.
    // Writing the pairs out keeps the test from assuming that the enum order is the axis order.
    for (Spin spin : {Spin{'x', roll}, Spin{'y', pitch}, Spin{'z', yaw}}) {
        for (double rate : {-250.0, -30.0, 100.0, 400.0}) {
            std::string text = std::string("spin:") + spin.axis + ":" + std::to_string(rate);
            SCOPED_TRACE(text);
            auto m = ideal(text);
            for (size_t channel : {pitch, roll, yaw}) {
                // One degree per second is 3.3 mV, or 1.024 counts, so 400 gives 921.6 and -250
                // gives 256. Both lie between the rails, so clipping cannot hide a wrong scale.
                // The two other channels must stay at 512.
                double expected = zero_counts + (channel == spin.channel ? rate : 0) *
                                                    gyro_mv_per_dps / 1000 * counts_per_v;
                auto [noisy, clean] = read(*m, channel, 1.7);
                EXPECT_NEAR(clean, expected, 0.5) << sim::sensor_inputs[channel].name;
                EXPECT_NEAR(noisy, expected, noise_counts) << sim::sensor_inputs[channel].name;
            }
        }
    }
}

TEST(Sensor_model, outputs_saturate_at_the_rails) {
    // Unclipped, 1000 degrees per second would be 512 + 1024 = 1536 counts, and -1000 would be
    // -512. The noise-free reading is used so that the rail can be compared exactly.
    EXPECT_EQ(read(*ideal("spin:x:1000"), roll, 1).second, rail_high);
    EXPECT_EQ(read(*ideal("spin:z:-1000"), yaw, 1).second, rail_low);
    // Shaken by 5 g along z: beyond the 1.5 g range both ways, inside 6 g.
    auto shaken = ideal("vibrate:z:10:5");
    // The times are a quarter and three quarters of the 0.1 s period, where the shaking peaks at
    // +5 g and -5 g; the 1 g of standing still is added to both. At range 3 the same instants give
    // 884.4 and 263.8 counts, well inside the rails.
    EXPECT_EQ(read(*shaken, accz, 0.025, 0).second, rail_high); // +6 g of specific force
    EXPECT_EQ(read(*shaken, accz, 0.075, 0).second, rail_low);  // -4 g
    EXPECT_NEAR(read(*shaken, accz, 0.025, 3).second, zero_counts + 6 * 0.2 * counts_per_v, 0.5);
    EXPECT_NEAR(read(*shaken, accz, 0.075, 3).second, zero_counts - 4 * 0.2 * counts_per_v, 0.5);
}

TEST(Sensor_model, the_field_keeps_its_strength_and_dip_under_any_rotation) {
    for (const char* text : {"wander:3", "tumble:4", "spin:y:77"}) {
        SCOPED_TRACE(text);
        auto m = ideal(text);
        for (double t = 0.1; t < 60; t += 1.7) {
            sim::Truth truth = m->truth(t);
            EXPECT_NEAR(truth.field_ut.norm(), field_ut, 1e-9);
            // The orientation turns board axes into world axes, so its conjugate brings the
            // world's up into the board frame, where field_ut is given. The field dips 64 degrees
            // below the horizon, so its part along up is negative, about -43.1 uT.
            Eigen::Vector3d up = truth.orientation.conjugate() * Eigen::Vector3d::UnitZ();
            EXPECT_NEAR(truth.field_ut.dot(up), -field_ut * std::sin(64 * 3.14159265358979 / 180),
                        1e-9);
            // And the counts of an ideal board give it back, within a count's worth.
            Eigen::Vector3d from_counts;
            // Undoes the conversion: counts from zero, to volts, to microtesla at 20 mV each. One
            // count is about 0.16 uT, so rounding puts each axis off by up to 0.08 and the vector
            // by up to 0.14, inside the 0.2 allowed.
            for (size_t axis = 0; axis < 3; ++axis) {
                from_counts[static_cast<Eigen::Index>(axis)] =
                    (read(*m, magx + axis, t).second - zero_counts) / counts_per_v / 0.020;
            }
            EXPECT_NEAR(from_counts.norm(), field_ut, 0.2);
        }
    }
}

// A disturbance adds its field, fixed in the world (north, west, up), to the
// Earth's: in the truth while it is on and nowhere else, and in the counts as
// the truth says.
TEST(Sensor_model, disturbances_add_their_field_in_the_world_while_they_are_on) {
    std::string error;
    std::vector<sim::Disturbance> disturbances;
    for (const char* text : {"step:20uT,10s@30s", "magnet:30,4@50:up"}) {
        auto d = sim::parse_disturbance(text, error);
        ASSERT_TRUE(d) << error;
        disturbances.push_back(*d);
    }
    const sim::Sensor_profile& profile = sim::default_profile();
    std::shared_ptr<sim::Motion> motion = sim::parse_motion("wander:3", error);
    // Shares the motion with the disturbed model, so at any one time both have the same
    // orientation and the difference of their fields is the disturbance alone.
    sim::Sensor_model quiet(profile, sim::ideal_board(), motion, profile.environment, 1);
    sim::Sensor_model m(profile, sim::ideal_board(), sim::disturbed(motion, disturbances),
                        profile.environment, 1);
    struct Sample {
        double t;
        Eigen::Vector3d world_ut;
    };
    // The step, north when no direction is given, is on from 30 s to 40 s at full strength, and is
    // sampled 0.1 s either side of each edge. The magnet lasts 4 s from 50 s: half strength at 51
    // s, the full 30 uT at 52 s, half again at 53 s and gone by 54.1 s.
    const std::vector<Sample> samples = {
        {29.9, {0, 0, 0}}, {30.1, {20, 0, 0}}, {39.9, {20, 0, 0}}, {40.1, {0, 0, 0}},
        {51, {0, 0, 15}},  {52, {0, 0, 30}},   {53, {0, 0, 15}},   {54.1, {0, 0, 0}},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.t);
        sim::Truth truth = m.truth(s.t);
        // The difference is taken in the board frame and then turned into the world frame, where
        // it must match the sample however the board has wandered.
        Eigen::Vector3d added = truth.orientation * (truth.field_ut - quiet.truth(s.t).field_ut);
        EXPECT_LT((added - s.world_ut).norm(), 1e-9) << added.transpose();
        EXPECT_LT((truth.orientation * truth.disturbance_ut - s.world_ut).norm(), 1e-9);
        Eigen::Vector3d from_counts;
        for (size_t axis = 0; axis < 3; ++axis) {
            from_counts[static_cast<Eigen::Index>(axis)] =
                (read(m, magx + axis, s.t).second - zero_counts) / counts_per_v / 0.020;
        }
        EXPECT_LT((from_counts - truth.field_ut).norm(), 0.3) << from_counts.transpose();
    }
}

TEST(Sensor_model, bad_disturbances_are_refused_naming_the_part) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text breaks one rule, and the expected message is a fragment naming the part at fault.
    // The last case puts a newline in the direction: it must come back escaped as \x0A, so that
    // the message stays on one line, as the final check of the loop demands.
    for (Case c : {Case{"field:20,10@30", "SHAPE step or magnet"},
                   {"step:20,10", "SHAPE:UT,SECONDS@AT"},
                   {"step:20@30,10", "SHAPE:UT,SECONDS@AT"},
                   {"step:-1,10@30", "UT must"},
                   {"step:20,0@30", "SECONDS must"},
                   {"magnet:20,10@-5", "AT must"},
                   {"magnet:20,10@5:sideways", "unknown direction 'sideways'"},
                   {"magnet:20,10@5:up\n", "unknown direction 'up\\x0A'"}}) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(sim::parse_disturbance(c.text, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A/D 0 converting magnetometer X on the chip, with P1.17 an output.
struct Pulse_fixture {
    sim::Chip chip;
    static constexpr uint32_t iodir1 = 0xE0028018, ioset1 = 0xE0028014, ioclr1 = 0xE002801C;
    static constexpr uint32_t ad0cr = 0xE0034000, ad0dr = 0xE0034004;

    // Runs one conversion through the registers, as firmware would. The 3000 cycles, about 51 us,
    // let it finish before the data register is read; the result is the ten bits from bit 6 up.
    // Clearing the control register afterwards lets the next call begin with a fresh start
    // request.
    int magx_counts() {
        chip.write(ad0cr, 4, 0x0020FF10 | 1u << 24);
        chip.advance_to(chip.now() + 3000);
        int counts = static_cast<int>((chip.read(ad0dr, 4) & 0xFFC0) >> 6);
        chip.write(ad0cr, 4, 0);
        return counts;
    }
    // Drives P1.17 low for the given time and leaves it high. At 58.9824 cycles per microsecond,
    // cut to whole cycles, 0.5 us is 29 cycles and 4 us is 235.
    void pulse(double microseconds) {
        chip.write(ioclr1, 4, 1u << 17);
        chip.advance_to(chip.now() + static_cast<uint64_t>(microseconds * 58.9824));
        chip.write(ioset1, 4, 1u << 17);
    }
};

TEST(Sensor_model, a_reversed_bridge_mirrors_x_and_y_until_a_long_enough_set_pulse) {
    const sim::Sensor_profile& profile = sim::default_profile();
    sim::Board_errors reversed = sim::ideal_board();
    reversed.xy_polarity_at_power_up = -1;
    std::string error;
    auto model = std::make_shared<sim::Sensor_model>(
        profile, reversed, sim::parse_motion("still:0,0,30", error), profile.environment, 1);
    Pulse_fixture f;
    // The output latch is set before the pin becomes an output. In the other order the pin would
    // start out low, and the model could take that for a set pulse and lose the reversed polarity
    // before the first reading.
    f.chip.write(Pulse_fixture::ioset1, 4, 1u << 17);
    sim::Sensor_model::install(model, f.chip);
    f.chip.write(Pulse_fixture::iodir1, 4, 1u << 17); // high from here on: no pulse yet
    f.chip.advance_to(1000);
    int mirrored = f.magx_counts();
    f.pulse(0.5); // shorter than the profile's 1 us
    EXPECT_EQ(model->xy_polarity(), -1);
    EXPECT_NEAR(f.magx_counts(), mirrored, noise_counts);
    f.pulse(4); // the firmware's 15-iteration wait
    EXPECT_EQ(model->xy_polarity(), 1);
    int set = f.magx_counts();
    // This is an offset from 512, not a reading, so that reversal is a plain change of sign: the
    // reading before the pulse must be near its negative and the one after near itself. Had the
    // pose left X near zero, both would pass whatever the polarity, hence the check that it
    // exceeds 50 counts.
    double expected = (read(*ideal("still:0,0,30"), magx, 0).second - zero_counts);
    EXPECT_GT(std::abs(expected), 50) << "the pose must give X a clear sign";
    EXPECT_NEAR(set - zero_counts, expected, noise_counts);
    EXPECT_NEAR(mirrored - zero_counts, -expected, noise_counts);
}

TEST(Sensor_model, the_noise_repeats_with_its_seed_and_differs_between_seeds) {
    auto a = ideal("wander", 5), b = ideal("wander", 5), c = ideal("wander", 6);
    int differ = 0;
    for (int k = 0; k < 200; ++k) {
        double t = 0.001 * k;
        EXPECT_EQ(read(*a, accx, t).first, read(*b, accx, t).first);
        // The noise is under a count rms, so after rounding two seeds often give the same count.
        // The test therefore asks for more than 50 differences in 200 readings, not for all to
        // differ.
        differ += read(*a, accx, t).first != read(*c, accx, t).first;
    }
    EXPECT_GT(differ, 50);
}

TEST(Board_errors, a_seed_draws_one_board_and_the_file_gives_it_back) {
    const sim::Sensor_profile& profile = sim::default_profile();
    std::string one = sim::to_json(sim::draw_board_errors(profile, 11));
    EXPECT_EQ(sim::to_json(sim::draw_board_errors(profile, 11)), one);
    EXPECT_NE(sim::to_json(sim::draw_board_errors(profile, 12)), one);
    std::string error;
    auto parsed = sim::parse_board_errors(one, "board.json", error);
    ASSERT_TRUE(parsed) << error;
    // Comparing the text written from the parsed board with the text it was read from covers all
    // the figures in the file at once, with no list of fields to keep up to date here.
    EXPECT_EQ(sim::to_json(*parsed), one);

    // The errors reach the counts: two boards read a still board differently.
    auto motion = std::shared_ptr<sim::Motion>(sim::parse_motion("still", error));
    sim::Sensor_model a(profile, sim::draw_board_errors(profile, 11), motion, profile.environment,
                        1);
    sim::Sensor_model b(profile, sim::draw_board_errors(profile, 12), motion, profile.environment,
                        1);
    int differ = 0;
    for (size_t channel = 0; channel < 9; ++channel) {
        // Noise-free counts are compared, so only the drawn errors can part the two boards. A
        // difference of one count is ignored as rounding, and five of the nine channels are
        // enough, as two draws may happen to lie close on some.
        differ += std::abs(read(a, channel, 1).second - read(b, channel, 1).second) > 1;
    }
    EXPECT_GE(differ, 5);
}

// `text` with the first `from` replaced by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    // An absent `from` fails the test but returns the text unchanged, since replacing at npos
    // would throw. This catches a change in the wording or spacing of the JSON, which would
    // otherwise leave a case with nothing broken in it.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(Sensor_profile, a_missing_or_absurd_figure_is_refused_naming_it) {
    const std::string good(sim::default_profile_text());
    std::string error;
    ASSERT_TRUE(sim::parse_profile(good, "p.json", error)) << error;
    struct Case {
        std::string text;
        std::string message;
    };
    // Each text is the built-in profile with a single fault, so the place named can only be that
    // fault's. In the swapped ranges, entry 2 is blamed because 2 follows 4 and the ranges must
    // rise. Yaw along -y is a valid axis by itself, but pitch already lies along y, which leaves
    // no channel for z.
    const std::vector<Case> cases = {
        {edited(good, "\"zero_g_v\": 1.65,", ""), "p.json: accelerometer.zero_g_v: missing"},
        {edited(good, "\"reference_v\": 3.3", "\"reference_v\": 0"),
         "p.json: converter.reference_v: 0 is outside"},
        {edited(good, "\"noise_dps_rms\": 0.3", "\"noise_dps_rms\": -1"),
         "gyroscope.noise_dps_rms: -1 is outside"},
        {edited(good, "\"sensitivity_mv_per_ut\": 20.0", "\"sensitivity_mv_per_ut\": \"20\""),
         "magnetometer.sensitivity_mv_per_ut: expected a number"},
        {edited(good, "[800.0, 600.0, 300.0, 200.0]", "[800.0, 600.0, 300.0]"),
         "accelerometer.sensitivity_mv_per_g[3]: missing"},
        {edited(good, "[1.5, 2.0, 4.0, 6.0]", "[1.5, 4.0, 2.0, 6.0]"),
         "accelerometer.ranges_g[2]: 2 is outside"},
        {edited(good, "\"yaw\": \"+z\"", "\"yaw\": \"+w\""), "gyroscope.axes.yaw: expected one of"},
        {edited(good, "\"yaw\": \"+z\"", "\"yaw\": \"-y\""),
         "gyroscope.axes: the three channels must lie along the three board axes"},
        {edited(good, "\"full_scale_counts\": 1023", "\"full_scale_counts\": 4095"),
         "converter.full_scale_counts"},
        {good.substr(0, good.size() / 2), "p.json: not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(sim::parse_profile(c.text, "p.json", error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(Sensor_profile, a_file_of_a_few_figures_changes_those_and_refuses_a_place_it_does_not_have) {
    std::string error;
    // Only the overlay is done here; the result is a whole profile as text, which parse_profile
    // then checks and converts. The file's bias figure is per hour while the profile holds it per
    // second, so 72 becomes 0.02.
    auto whole = sim::whole_profile_text(
        R"({"gyroscope": {"noise_dps_rms": 0.6, "bias_instability_deg_per_h": 72},
            "accelerometer": {"sensitivity_mv_per_g": [700, 600, 300, 200]}})",
        "f.json", error);
    ASSERT_TRUE(whole) << error;
    auto p = sim::parse_profile(*whole, "f.json", error);
    ASSERT_TRUE(p) << error;
    const sim::Sensor_profile& d = sim::default_profile();
    EXPECT_EQ(p->gyroscope.noise_rms, 0.6);
    EXPECT_DOUBLE_EQ(p->gyroscope.bias_instability, 72.0 / 3600);
    EXPECT_EQ(p->sensitivity_mv_per_g[0], 700); // an array is replaced whole
    EXPECT_EQ(p->sensitivity_mv_per_g[3], 200);
    EXPECT_EQ(p->gyroscope.sensitivity_spread_pct, d.gyroscope.sensitivity_spread_pct);
    EXPECT_EQ(p->accelerometer.noise_rms, d.accelerometer.noise_rms);
    // The whole built-in profile gives itself back.
    auto same = sim::whole_profile_text(sim::default_profile_text(), "d.json", error);
    ASSERT_TRUE(same) << error;
    // Compared as parsed JSON, so that spacing and the order of keys do not count.
    EXPECT_EQ(nlohmann::json::parse(*same), nlohmann::json::parse(sim::default_profile_text()));

    struct Case {
        std::string text;
        std::string message;
    };
    // A misspelt name must be refused, or the user's figure would be dropped silently and the
    // built-in one used. The other cases put a number where a group belongs, a group where a
    // number belongs, and an array at the top.
    const std::vector<Case> cases = {
        {R"({"gyroscope": {"noise_dps_rm": 0.6}})",
         "f.json: gyroscope.noise_dps_rm: not a figure of the sensor profile"},
        {R"({"gyro": {}})", "f.json: gyro: not a figure"},
        {R"({"gyroscope": 0.6})", "f.json: gyroscope: expected an object"},
        {R"({"converter": {"reference_v": {"v": 3}}})",
         "f.json: converter.reference_v: expected a figure"},
        {"[1]", "f.json: expected a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(sim::whole_profile_text(c.text, "f.json", error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(Board_errors, a_file_with_a_figure_missing_or_absurd_is_refused_naming_it) {
    sim::Board_errors drawn = sim::draw_board_errors(sim::default_profile(), 3);
    // The draw may give either sign; fixing it at 1 ensures that the text edited() looks for below
    // is there.
    drawn.xy_polarity_at_power_up = 1;
    const std::string good = sim::to_json(drawn);
    std::string error;
    // Cuts from the key to the end of its line, which relies on to_json writing a key and its
    // whole value, comma included, on one line. The indentation left behind does not matter to
    // JSON.
    auto without = [&](const std::string& key) {
        size_t at = good.find("\"" + key + "\"");
        size_t end = good.find('\n', at);
        return good.substr(0, at) + good.substr(end + 1);
    };
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {without("hard_iron_ut"), "b.json: hard_iron_ut[0]: missing"},
        {edited(good, "\"xy_polarity_at_power_up\": 1", "\"xy_polarity_at_power_up\": 0"),
         "xy_polarity_at_power_up: expected 1 or -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(sim::parse_board_errors(c.text, "b.json", error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::string shifted = good;
    // The searched text is ten characters long, so this overwrites the first character of the
    // first matrix entry: 0.99, say, would become 9.99. The first "axes" in the file is the
    // accelerometer's, which is why the error must name that one.
    shifted.replace(shifted.find("\"axes\": [[") + 10, 1, "9");
    EXPECT_FALSE(sim::parse_board_errors(shifted, "b.json", error));
    EXPECT_NE(error.find("accelerometer.axes[0][0]"), std::string::npos) << error;
}

} // namespace
