// The broker link and the batch payload against a real Mosquitto broker
// (tests/mqtt/broker.h): order and completeness, retained messages, the last
// will, the ACL, refused credentials, and what a broker restart costs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "mqtt/broker.h"
#include "tools/mqtt/link.h"
#include "tools/mqtt/order.h"
#include "tools/mqtt/payload.h"

namespace {

using namespace vane::mqtt;
using namespace std::chrono_literals;

Link_options as(const test::Broker& broker, const test::User& user, const std::string& id) {
    Link_options o;
    o.url = broker.url();
    o.client_id = id;
    o.credentials = Credentials{user.name, user.password};
    return o;
}

// Collects messages from the client's thread; waits for a count.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Message> messages;

    std::function<void(const Message&)> handler() {
        return [this](const Message& m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(m);
            changed.notify_all();
        };
    }
    bool wait_for(size_t count, std::chrono::seconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return messages.size() >= count; });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

Batch batch_of(uint64_t sequence, unsigned frames) {
    Batch b;
    b.channel_mask = 0x1F1; // magx, then the accelerometer and the rates
    b.run = 7;
    b.sequence = sequence;
    for (unsigned i = 0; i < frames; ++i) {
        Batch_frame f;
        f.counter = static_cast<uint16_t>((sequence * frames + i) % 32768);
        f.time_s = 100 + 0.01 * static_cast<double>(sequence * frames + i);
        // Bytes arrive late, and now and then a hair before the fitted time.
        f.arrival_s = f.time_s + 0.002 - 0.001 * (i % 3);
        for (unsigned c = 0; c < b.channels(); ++c) {
            f.values[c] = static_cast<uint16_t>((f.counter * 7 + c * 100) % 1024);
        }
        b.frames.push_back(f);
    }
    return b;
}

Message frames_message(const Batch& b) {
    return {topics_for("b1").frames, encode_binary(b), false};
}

TEST(Payload, binary_and_json_batches_read_back_as_written) {
    Batch b = batch_of(42, 10);
    b.board_run_start = true;
    for (bool json : {false, true}) {
        std::vector<uint8_t> bytes;
        if (json) {
            std::string text = encode_json(b);
            bytes.assign(text.begin(), text.end());
        } else {
            bytes = encode_binary(b);
            EXPECT_EQ(bytes.size(), 28u + 10 * (10 + 2 * 6));
        }
        std::string error;
        std::optional<Batch> back = decode(bytes, error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(back->channel_mask, b.channel_mask);
        EXPECT_EQ(back->run, 7u);
        EXPECT_EQ(back->sequence, 42u);
        EXPECT_TRUE(back->board_run_start);
        ASSERT_EQ(back->frames.size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(back->frames[i].counter, b.frames[i].counter);
            EXPECT_EQ(back->frames[i].values, b.frames[i].values);
            EXPECT_NEAR(back->frames[i].time_s, b.frames[i].time_s, 1e-6);
            EXPECT_NEAR(back->frames[i].arrival_s, b.frames[i].arrival_s, 2e-6);
        }
    }
}

TEST(Payload, malformed_batches_are_refused_with_the_reason) {
    std::vector<uint8_t> good = encode_binary(batch_of(1, 3));
    std::vector<uint8_t> short_by_one(good.begin(), good.end() - 1);
    std::vector<uint8_t> wrong_version = good;
    wrong_version[2] = 1;
    std::vector<uint8_t> no_channels = good;
    no_channels[4] = no_channels[5] = 0;
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    struct Case {
        std::vector<uint8_t> payload;
        const char* error;
    };
    for (
        const Case& c : {
            Case{short_by_one, "binary batch of 3 frames is 93 bytes, not 94"},
            Case{wrong_version, "binary batch of version 1, not 2"},
            Case{no_channels, "binary batch with channel mask 0"},
            Case{text("hello"), "neither a binary nor a JSON batch"},
            Case{text("{not json"), "JSON batch that is not valid JSON"},
            Case{
                text(
                    R"({"channel_mask":1,"run":1,"sequence":0,"frames":[{"counter":70000,"time":1,"values":[1]}]})"),
                "JSON batch: counter 70000 out of range"},
            Case{
                text(
                    R"({"channel_mask":3,"run":1,"sequence":0,"frames":[{"counter":1,"time":1,"arrival":1,"values":[1]}]})"),
                "JSON batch frame with 1 values, not 2"},
        }) {
        std::string error;
        EXPECT_FALSE(decode(c.payload, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(Link, every_batch_arrives_once_and_in_order_and_late_subscribers_get_the_retained_settings) {
    test::Broker broker;
    Link publisher(as(broker, test::board_user, "pub"));
    Inbox frames;
    Link subscriber(as(broker, test::viewer_user, "sub"));
    subscriber.subscribe("vane/+/frames", frames.handler());
    ASSERT_TRUE(publisher.publish({topics_for("b1").settings, {'{', '}'}, true}));
    for (uint64_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(publisher.publish(frames_message(batch_of(i, 5))));
    }
    ASSERT_TRUE(frames.wait_for(300));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(frames.size(), 300u);
    for (uint64_t i = 0; i < 300; ++i) {
        std::string error;
        std::optional<Batch> b = decode(frames.messages[i].payload, error);
        ASSERT_TRUE(b) << error;
        EXPECT_EQ(b->sequence, i);
    }
    Inbox settings;
    Link late(as(broker, test::viewer_user, "late"));
    late.subscribe(topics_for("b1").settings, settings.handler());
    ASSERT_TRUE(settings.wait_for(1));
    EXPECT_TRUE(settings.messages[0].retained);
}

TEST(Link, a_publisher_that_dies_leaves_its_last_will) {
    test::Broker broker;
    Inbox status;
    Link watcher(as(broker, test::viewer_user, "watcher"));
    watcher.subscribe(topics_for("b1").status, status.handler());
    pid_t child = fork();
    if (child == 0) {
        execl(DYING_PUBLISHER, DYING_PUBLISHER, broker.url().c_str(), test::board_user.name,
              test::board_user.password, "b1", nullptr);
        _exit(127);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    EXPECT_TRUE(WIFSIGNALED(wstatus));
    ASSERT_TRUE(status.wait_for(2));
    auto text = [](const Message& m) { return std::string(m.payload.begin(), m.payload.end()); };
    EXPECT_EQ(text(status.messages[0]), "online");
    EXPECT_EQ(text(status.messages[1]), "offline");
}

TEST(Link, the_acl_lets_an_operator_change_settings_and_keeps_viewers_and_other_boards_out) {
    test::Broker broker;
    Inbox asked, seen;
    Link board(as(broker, test::board_user, "board"));
    board.subscribe(topics_for("b1").set, asked.handler());
    Link watcher(as(broker, test::viewer_user, "watcher"));
    watcher.subscribe("vane/b1/#", seen.handler());
    Link viewer(as(broker, test::viewer_user, "viewer"));
    Link op(as(broker, test::operator_user, "operator"));
    // Another board's account forges b1's batch, status and settings change,
    // and a viewer and the operator write where only b1 may.
    Link other(as(broker, test::board_users[1], "other"));
    Topics b1 = topics_for("b1");
    for (const std::string& topic : {b1.frames, b1.status, b1.set, b1.settings}) {
        other.publish({topic, encode_binary(batch_of(600, 3)), topic == b1.status});
    }
    other.flush(5);
    viewer.publish({b1.set, {'v'}, false});
    viewer.publish({b1.frames, {'v'}, false});
    op.publish({b1.status, {'o'}, true});
    viewer.flush(5);
    op.flush(5);
    op.publish({b1.set, {'o'}, false});
    ASSERT_TRUE(asked.wait_for(1));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.messages[0].payload, std::vector<uint8_t>{'o'});
    // The watcher saw the operator's request alone.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.messages[0].topic, b1.set);
}

TEST(Link, a_subscription_the_broker_refuses_is_said_at_once_and_on_reconnecting) {
    // The viewer of a broker under dynamic security, its file made by the
    // broker's own tool and then given, or not, one refusal.
    char pattern[] = "/tmp/vane-dynsec-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string config = dir + "/dynamic-security.json";
    ASSERT_EQ(std::system(("mosquitto_ctrl dynsec init " + config + " " + test::viewer_user.name +
                           " " + test::viewer_user.password + " >/dev/null")
                              .c_str()),
              0);
    nlohmann::json made = nlohmann::json::parse(std::ifstream(config));
    auto refusing = [&](bool refuse) {
        nlohmann::json j = made;
        if (refuse) {
            j["roles"][0]["acls"].push_back({{"acltype", "subscribePattern"},
                                             {"topic", "vane/#"},
                                             {"priority", 10},
                                             {"allow", false}});
        }
        std::ofstream(config) << j.dump();
    };
    refusing(true);
    test::Broker broker(std::nullopt, config);
    Link link(as(broker, test::viewer_user, "refused"));
    auto restarted = [&] {
        broker.stop();
        while (link.connected()) {
            std::this_thread::sleep_for(20ms);
        }
        broker.start();
        auto until = std::chrono::steady_clock::now() + 30s;
        while (!link.connected() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
    };
    Inbox inbox;
    try {
        link.subscribe(topics_for("b1").frames, inbox.handler());
        ADD_FAILURE() << "subscribed";
    } catch (const Broker_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the broker refused the subscription to vane/b1/frames (may this account read "
                  "it? its ACL)");
    }
    refusing(false);
    restarted();
    ASSERT_TRUE(link.connected());
    link.subscribe(topics_for("b1").status, inbox.handler());
    // Refused once the broker is back with the refusal: seen when the link
    // subscribes anew (the one refused before is not asked again).
    refusing(true);
    restarted();
    std::vector<std::string> refused;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (refused.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        refused = link.refused_subscriptions();
    }
    EXPECT_EQ(refused, std::vector<std::string>{topics_for("b1").status});
    std::filesystem::remove_all(dir);
}

TEST(Link, wrong_credentials_and_bad_urls_are_refused_by_name) {
    test::Broker broker;
    Link_options o = as(broker, test::viewer_user, "wrong");
    o.credentials->password = "guess";
    try {
        Link link(o, 5);
        ADD_FAILURE() << "connected";
    } catch (const Broker_error& e) {
        EXPECT_EQ(std::string(e.what()), "broker " + broker.url() + ": refused the credentials");
    }
    for (const char* url : {"http://127.0.0.1:1883", "mqtt://127.0.0.1:99999", "mqtt://",
                            "mqtt://viewer:hunter2@127.0.0.1", "http://viewer:hunter2@x"}) {
        o.url = url;
        try {
            Link link(o, 1);
            ADD_FAILURE() << url << " taken";
        } catch (const Broker_error& e) {
            // A password in the URL is not said again.
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

// A CA and two server certificates it signs, one for this machine's
// loopback address and one for another host's name, made afresh.
struct Certificates {
    std::string dir;
    Certificates() {
        char pattern[] = "/tmp/vane-tls-XXXXXX";
        dir = mkdtemp(pattern);
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=vane-test-ca -keyout " +
            dir + "/ca.key -out " + dir + "/ca.pem");
        for (auto [name, alt] : {std::pair{"here", "IP:127.0.0.1"},
                                 std::pair{"elsewhere", "DNS:broker.elsewhere.example"}}) {
            std::string base = dir + "/" + name;
            std::ofstream(base + ".ext") << "subjectAltName=" << alt << "\n";
            run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + std::string(alt).substr(3) +
                " -keyout " + base + ".key -out " + base + ".csr");
            run("openssl x509 -req -days 1 -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " +
                dir + "/ca.key -CAcreateserial -extfile " + base + ".ext -out " + base + ".pem");
        }
    }
    ~Certificates() { std::filesystem::remove_all(dir); }
    test::Tls tls(const std::string& name) const {
        return {dir + "/ca.pem", dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    }
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
};

TEST(Link, tls_takes_a_broker_whose_certificate_names_its_host_and_refuses_another_name) {
    Certificates certificates;
    for (std::string name : {"here", "elsewhere"}) {
        test::Broker broker(certificates.tls(name));
        Link_options o = as(broker, test::viewer_user, "tls-" + name);
        o.ca_file = certificates.dir + "/ca.pem";
        if (name == "here") {
            Link link(o, 5);
            EXPECT_TRUE(link.connected());
        } else {
            // Signed by the same CA, but for another host: the credentials
            // must not go to it.
            EXPECT_THROW(Link(o, 5), Broker_error);
        }
    }
}

TEST(Link, a_broker_restart_loses_only_what_did_not_fit_the_buffer) {
    test::Broker broker;
    Link_options po = as(broker, test::board_user, "pub");
    po.buffer_messages = 50;
    Link publisher(po);
    Link_options so = as(broker, test::viewer_user, "sub");
    so.persistent_session = true;
    Inbox frames;
    Link subscriber(so);
    subscriber.subscribe("vane/b1/frames", frames.handler());
    for (uint64_t i = 0; i < 10; ++i) {
        publisher.publish(frames_message(batch_of(i, 2)));
    }
    ASSERT_TRUE(frames.wait_for(10));
    broker.stop();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (publisher.connected() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(publisher.connected());
    int accepted = 0;
    for (uint64_t i = 10; i < 80; ++i) {
        accepted += publisher.publish(frames_message(batch_of(i, 2))) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 50);
    EXPECT_EQ(publisher.dropped(), 20u);
    broker.start();
    // At least once: some batches from before the restart may come again,
    // and the order drops them; none of the 60 is missing.
    Batch_order order;
    std::vector<uint64_t> taken;
    auto until_all = std::chrono::steady_clock::now() + 30s;
    size_t seen = 0;
    while (taken.size() < 60 && std::chrono::steady_clock::now() < until_all) {
        frames.wait_for(seen + 1, 1s);
        std::lock_guard<std::mutex> lock(frames.mutex);
        for (; seen < frames.messages.size(); ++seen) {
            std::string error;
            std::optional<Batch> b = decode(frames.messages[seen].payload, error);
            ASSERT_TRUE(b) << error;
            if (order.take(*b) != Batch_order::Verdict::duplicate) {
                taken.push_back(b->sequence);
            }
        }
    }
    ASSERT_EQ(taken.size(), 60u);
    for (size_t i = 0; i < 60; ++i) {
        EXPECT_EQ(taken[i], i);
    }
    EXPECT_EQ(order.lost(), 0u);
}

TEST(Order, drops_repeats_waits_for_gaps_and_tells_a_stray_jump_from_a_restart) {
    Batch_order order(10);
    using V = Batch_order::Verdict;
    struct Step {
        uint32_t run;
        uint64_t sequence;
        V verdict;
        const char* missing; // after the step, as "from-to ..."
    };
    auto spans = [&] {
        std::string out;
        for (const Span& s : order.missing()) {
            out += (out.empty() ? "" : " ") + std::to_string(s.from) + "-" + std::to_string(s.to);
        }
        return out;
    };
    for (Step s : {
             Step{1, 0, V::next, ""},
             Step{1, 1, V::next, ""},
             Step{1, 1, V::duplicate, ""},
             Step{1, 0, V::duplicate, ""},
             Step{1, 4, V::after_gap, "2-4"},
             Step{1, 7, V::after_gap, "2-4 5-7"},
             Step{1, 2, V::recovered, "3-4 5-7"},
             Step{1, 2, V::duplicate, "3-4 5-7"},
             // Past the window: not 500 lost but a stray, or a restart.
             Step{1, 507, V::new_run, ""},
             // The stream it left goes on: back to it, nothing dropped.
             Step{1, 8, V::new_run, ""},
             Step{1, 9, V::next, ""},
             Step{9, 0, V::new_run, ""},
             Step{9, 1, V::next, ""},
         }) {
        Batch b = batch_of(s.sequence, 1);
        b.run = s.run;
        EXPECT_EQ(order.take(b), s.verdict) << s.run << "/" << s.sequence;
        EXPECT_EQ(spans(), s.missing) << s.run << "/" << s.sequence;
    }
    EXPECT_EQ(order.duplicates(), 3u);
    EXPECT_EQ(order.recovered(), 1u);
    // 3, 5 and 6 given up when the stray came.
    EXPECT_EQ(order.lost(), 3u);

    Batch_order gaps(10);
    for (uint64_t s : {0, 5}) {
        gaps.take(batch_of(s, 1));
    }
    EXPECT_EQ(gaps.gone({7, 1, 3}), 2u); // 1 and 2 are gone; 3 and 4 may still come
    EXPECT_EQ(gaps.gone({8, 3, 5}), 0u); // another run's word counts for nothing
    EXPECT_EQ(gaps.lost(), 2u);
    EXPECT_EQ(gaps.first_missing(), 3u);
    // Left behind by more than a window: lost.
    gaps.take(batch_of(13, 1));
    EXPECT_EQ(gaps.lost(), 3u);
    EXPECT_EQ(gaps.first_missing(), 4u);

    // By the frames' times: a gap no bigger than the publisher could have
    // made since the newest batch, else a stray.
    Batch_order timed(3000);
    struct Timed {
        uint64_t sequence;
        double at;
        V verdict;
    };
    for (Timed t :
         {Timed{0, 0, V::next}, Timed{1, 0.1, V::next}, Timed{600, 0.15, V::new_run},
          Timed{2, 0.2, V::new_run}, Timed{3, 0.3, V::next}, Timed{303, 30.3, V::after_gap}}) {
        Batch b = batch_of(t.sequence, 1);
        b.frames[0].time_s = t.at;
        EXPECT_EQ(timed.take(b), t.verdict) << t.sequence;
    }
    EXPECT_EQ(timed.lost(), 0u);
    EXPECT_EQ(timed.missing().size(), 1u);

    std::string error;
    auto bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    std::optional<Span> back = decode_span(bytes(encode_span({3, 10, 20})), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->run, 3u);
    EXPECT_EQ(back->from, 10u);
    EXPECT_EQ(back->to, 20u);
    for (const char* bad : {R"({"run":1,"from":5,"to":4})", R"({"run":-1,"from":0,"to":1})",
                            R"({"run":1,"from":0})", "not json"}) {
        EXPECT_FALSE(decode_span(bytes(bad), error)) << bad;
    }
}

} // namespace
