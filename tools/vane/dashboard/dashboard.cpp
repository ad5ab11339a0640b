// The dashboard's web server: the page and its files, the board's status,
// the frames as server-sent events, the commands and settings changes handed
// to the board thread, and the user's browser started on the page. A small
// pool of workers serves it; each event stream holds one, so their number is
// capped.
#include "tools/vane/dashboard/dashboard.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/sensor_profile.h"
#include "tools/vane/dashboard/access.h"
#include "tools/vane/dashboard/assets.h"
#include "tools/vane/dashboard/board.h"
#include "tools/vane/dashboard/broker.h"
#include "tools/vane/dashboard/calibration.h"
#include "tools/vane/dashboard/server.h"
#include "tools/vane/noise.h"
#include "tools/vane/recording.h"

// Wires one Feed to its source (a device, a replayed recording or a broker) and to the pages that
// read it: Web turns requests into Commands for the board and streams the Feed's batches back. A
// request passes Web::check before a route sees it, and a command's Command_result decides the
// HTTP status of the reply. The server is bound before Access is built and the board session
// started. At the end the Feed is closed before the server's thread is joined, so that waiting
// streams let their workers go.
extern char** environ;

namespace vane::tool {

namespace {

using httplib::Request;
using httplib::Response;

// Batches go out this often, whatever the frame rate: 25 page updates a second.
constexpr Millis tick{40};
// A silent stream says it is still there this often, so a closed page is noticed.
constexpr Millis keepalive_every{5000};
// Each open page holds a worker thread for its stream (Gate_limits::workers
// in all); the rest serve the short requests.
constexpr int max_streams = 4;
constexpr Millis refused_retry{2000};  // a page refused for want of a stream tries again so often
constexpr std::size_t max_body = 4096; // a settings change is a few dozen bytes

// The commands that carry nothing but their name.
struct Route {
    const char* path;
    Command::Kind kind;
};
constexpr Route command_routes[] = {
    {"/api/start", Command::Kind::start},
    {"/api/stop", Command::Kind::stop},
    {"/api/settings/read", Command::Kind::read_settings},
    {"/api/record/start", Command::Kind::record_start},
    {"/api/record/stop", Command::Kind::record_stop},
};

// The page's code comes only from vane itself; nothing may frame it.
constexpr const char* page_policy = "default-src 'self'; img-src 'self' data:; "
                                    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// What the server itself refuses, before any route sees the request.
std::string error_text(int status) {
    struct Text {
        int status;
        const char* text;
    };
    static constexpr Text texts[] = {
        {400, "bad request"},           {404, "no such page"},
        {405, "method not allowed"},    {413, "request too large"},
        {414, "request line too long"}, {431, "request headers too large"},
    };
    for (const Text& t : texts) {
        if (t.status == status) {
            return std::to_string(status) + " " + t.text;
        }
    }
    return std::to_string(status);
}

void answer(Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// What every board has, for the page to build its form and plots from: the
// channels in frame order, each sensor's channels, the ranges, the rates and
// the largest count.
nlohmann::json board_facts() {
    const std::vector<std::string> channels = channel_names();
    nlohmann::json sensors = nlohmann::json::object();
    for (sim::Sensor sensor : sim::sensors) {
        nlohmann::json axes = nlohmann::json::array();
        for (size_t axis = 0; axis < 3; ++axis) {
            axes.push_back(channels[sim::channel_of(sensor, axis)]);
        }
        sensors[std::string(sim::sensor_name(sensor))] = axes;
    }
    return {{"channels", channels},
            {"sensors", sensors},
            {"ranges", range_names()},
            {"count_max", max_count},
            {"rate", {{"min", rate_min}, {"max", rate_max}}}};
}

// The page's replay controls: {"at": seconds, "speed": times the pace},
// either left out for "as it is".
std::optional<Command> replay_command(std::string_view body, std::string& error) {
    // With exceptions turned off, broken JSON gives a discarded value rather than a throw, so it
    // ends as an error text for the page.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "the request is not a JSON object";
        return std::nullopt;
    }
    // A key left out leaves its field as constructed here: {"speed": 2} sets the pace and not the
    // position, and {} passes with neither set.
    Command c{Command::Kind::replay_seek, {}};
    for (const auto& [key, value] : j.items()) {
        if (key != "at" && key != "speed") {
            error = "there is no replay setting '" + key + "'";
            return std::nullopt;
        }
        // is_number is tested first because get<double> throws on another type. Zero is accepted
        // for at, the start of the recording, but not for speed.
        if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
            (key == "speed" && value.get<double>() <= 0)) {
            error = key + " must be a number of " +
                    (key == "at" ? "seconds, 0 or more" : "times the pace, more than 0");
            return std::nullopt;
        }
        (key == "at" ? c.at : c.speed) = value.get<double>();
    }
    return c;
}

void answer_json(Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

void answer_result(Response& res, const Command_result& r) {
    using Outcome = Command_result::Outcome;
    // refused becomes 409 and whatever remains 502, so the page can tell a command turned down
    // from one that failed behind the server.
    int status = r.outcome == Outcome::done ? 200 : r.outcome == Outcome::refused ? 409 : 502;
    answer_json(res, status, {{"ok", r.outcome == Outcome::done}, {"message", r.message}});
}

// Strips the brackets of an IPv6 literal, which the bind calls take bare: "[::1]" has 5
// characters, and the 3 from index 1 give "::1". A name or an IPv4 address comes back unchanged.
std::string host_only(const std::string& host) {
    return host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
}

// The launcher's own chatter (xdg-open tries browser after browser, a line
// each) goes nowhere: one line says when no browser opened the page.
void open_browser(const std::string& url) {
    const char* browser = std::getenv("BROWSER");
    std::string program = browser && *browser ? browser : "xdg-open";
    // The URL is one argument and no shell runs, so its ? and & need no quoting. The const_cast
    // suits posix_spawn's signature; the strings are not written to.
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The actions run in this order in the child: stdout is opened on /dev/null first, then stderr
    // is made a copy of it.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, program.c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (failed != 0) {
        std::cerr << "vane: cannot start " << program << "; open the URL by hand\n";
        return;
    }
    // Waiting reaps the child, and a detached thread does it because a launcher may live as long
    // as the browser. pid and program are captured by value, as open_browser may have returned by
    // then.
    std::thread([pid, program] {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::cerr << "vane: " << program << " opened no browser; open the URL by hand\n";
        }
    }).detach();
}

// Installs its routes on the server in the constructor. The handlers keep this and the references
// passed in, so those must outlive the serving; dashboard joins the server's thread before they
// go.
class Web {
  public:
    using Request_board = std::function<Command_result(const Command&)>;
    Web(httplib::Server& server, const Access& access, Feed& feed, Request_board board,
        Calibration_panel& calibration, std::filesystem::path record_dir, std::string profile)
        : access_(access), feed_(feed), board_(std::move(board)), calibration_(calibration),
          record_dir_(std::move(record_dir)), profile_(std::move(profile)) {
        server.set_payload_max_length(max_body);
        server.set_pre_routing_handler([this](const Request& req, Response& res) {
            return check(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                   : httplib::Server::HandlerResponse::Handled;
        });
        server.set_error_handler([](const Request&, Response& res) {
            // Routes that fail with a text or JSON of their own keep it; the standard text fills
            // in just where no body was set.
            if (res.body.empty()) {
                answer(res, res.status, error_text(res.status));
            }
        });
        // Catches what a route let escape, such as an exception from the calibration that is not
        // an Error. The reply says nothing of its content.
        server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
            answer(res, 500, "the dashboard failed to answer this request");
        });
        server.Get("/", [](const Request&, Response& res) {
            const Asset* page = find_asset("index.html");
            res.set_header("Content-Security-Policy", page_policy);
            res.set_header("Cache-Control", "no-store");
            res.set_content(std::string(page->body), std::string(content_type(page->name)));
        });
        server.Get(R"(/static/([A-Za-z0-9._-]+))", [](const Request& req, Response& res) {
            const Asset* file = find_asset(req.matches[1].str());
            // The page itself is refused here because check lets /static/ through without a token,
            // and because "/" adds the headers it needs.
            if (!file || file->name == "index.html") {
                return answer(res, 404, "no such file");
            }
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(std::string(file->body), std::string(content_type(file->name)));
        });
        server.Get("/favicon.ico", [](const Request&, Response& res) {
            res.status = 204; // the page has no icon
        });
        server.Get("/api/status", [this](const Request&, Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(feed_.snapshot(), "application/json");
        });
        server.Get("/api/board", [](const Request&, Response& res) {
            static const std::string facts = board_facts().dump();
            res.set_content(facts, "application/json");
        });
        server.Get("/api/events", [this](const Request& req, Response& res) { events(req, res); });
        for (const Route& route : command_routes) {
            Command::Kind kind = route.kind;
            server.Post(route.path, [this, kind](const Request&, Response& res) {
                answer_result(res, board_({kind, {}}));
            });
        }
        calibration_routes(server);
        server.Get("/api/noise", [this](const Request& req, Response& res) { noise(req, res); });
        server.Post("/api/replay", [this](const Request& req, Response& res) {
            std::string error;
            auto command = replay_command(req.body, error);
            if (!command) {
                return answer_json(res, 400, {{"ok", false}, {"message", error}});
            }
            answer_result(res, board_(*command));
        });
        server.Post("/api/settings", [this](const Request& req, Response& res) {
            std::string error;
            auto change = settings_change(req.body, error);
            if (!change) {
                return answer_json(res, 400, {{"ok", false}, {"message", error}});
            }
            answer_result(res, board_({Command::Kind::change_settings, *change}));
        });
    }

  private:
    void calibration_routes(httplib::Server& server) {
        server.Get("/api/calibration", [this](const Request&, Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(calibration_.status(), "application/json");
        });
        // An Error from the panel is an expected refusal and becomes 409 with its reason. The
        // routes copy this lambda because it goes out of scope when the method returns.
        auto action = [](Response& res, const std::function<void()>& act) {
            try {
                act();
                answer_json(res, 200, {{"ok", true}, {"message", ""}});
            } catch (const Error& e) {
                answer_json(res, 409, {{"ok", false}, {"message", e.what()}});
            }
        };
        server.Post("/api/calibration/start", [this, action](const Request& req, Response& res) {
            nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
            // This checks the type, and start the range: 6.5 is answered with 400 here, while 5
            // passes and comes back as 409 from start's Error.
            if (!j.is_object() || !j.contains("poses") || !j["poses"].is_number_integer()) {
                return answer_json(res, 400,
                                   {{"ok", false}, {"message", "poses: a whole number, 6 to 100"}});
            }
            action(res, [&] { calibration_.start(j["poses"].get<int>()); });
        });
        server.Post("/api/calibration/save", [this, action](const Request&, Response& res) {
            action(res, [&] { calibration_.save(); });
        });
        server.Post("/api/calibration/cancel", [this, action](const Request&, Response& res) {
            action(res, [&] { calibration_.cancel(); });
        });
    }

    // The noise figures and Allan curves of a recording in the record
    // folder (`vane noise --from`'s JSON), named by its file name alone.
    void noise(const Request& req, Response& res) const {
        // Dropping the folders makes the lookup go directly to record_dir_: "a/b" becomes "b".
        // What is left of "a/" is empty and of "a/.." is ".."; the next test refuses both, and
        // hidden files too.
        std::string name = std::filesystem::path(req.get_param_value("file")).filename();
        if (name.empty() || name.front() == '.') {
            return answer_json(res, 400, {{"ok", false}, {"message", "no recording named"}});
        }
        std::filesystem::path path = record_dir_ / name;
        if (!std::filesystem::is_regular_file(path)) {
            return answer_json(
                res, 404,
                {{"ok", false}, {"message", "no recording " + name + " in the record folder"}});
        }
        try {
            // Reading and analysis run within the request and occupy this worker until done; a
            // file that cannot be read as a recording is answered with 400.
            Noise_report report = noise_report(read_recording(path), profile_, false);
            res.set_header("Cache-Control", "no-store");
            res.set_content(report.json, "application/json");
        } catch (const std::exception& e) {
            answer_json(res, 400, {{"ok", false}, {"message", e.what()}});
        }
    }

    bool check(const Request& req, Response& res) const {
        // Browsers ask for the icon without the page's token.
        bool page_file = req.path.starts_with("/static/") || req.path == "/favicon.ico";
        // Host and Origin are passed on for page files too; the last argument lifts just the
        // token, so /static/ files load without one while /api/ requests need it.
        auto refusal = access_.check(req.get_header_value("Host"), req.get_header_value("Origin"),
                                     req.get_param_value("token"), !page_file);
        if (refusal) {
            answer(res, refusal->status, refusal->text);
        }
        return !refusal;
    }

    // Server-sent events: one "tick" event per batch, its id the number of
    // the next frame, so that a page reconnecting resumes where it was.
    void events(const Request& req, Response& res) {
        // Counting before comparing means two pages arriving together cannot both take the last
        // place. With 4 open, the next makes 5, is counted off again and refused.
        if (++streams_ > max_streams) {
            --streams_;
            // As an event, not a 503: a browser gives up on a stream refused
            // with an error status and cannot read why, but reconnects to
            // one that ends, so the page says why and tries again.
            nlohmann::json refusal = {{"message", "too many pages are open on this dashboard (" +
                                                      std::to_string(max_streams) +
                                                      "); this page tries again until one closes"}};
            res.set_header("Cache-Control", "no-store");
            res.set_content("retry: " + std::to_string(refused_retry.count()) +
                                "\nevent: refused\ndata: " + refusal.dump() + "\n\n",
                            "text/event-stream");
            return;
        }
        std::optional<uint64_t> resume;
        // A browser sends back the last id it saw when it reconnects. The whole text has to be a
        // number: "120" resumes at frame 120, while "12x" is ignored and the stream starts as a
        // new page's would.
        if (req.has_header("Last-Event-ID")) {
            std::string id = req.get_header_value("Last-Event-ID");
            uint64_t value = 0;
            auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
            if (ec == std::errc() && end == id.data() + id.size()) {
                resume = value;
            }
        }
        struct Stream {
            Reader reader;
            Clock::time_point next_tick, last_write;
            bool started = false;
        };
        // Shared, because the provider runs after events has returned and httplib stores it in a
        // copyable std::function.
        auto stream = std::make_shared<Stream>();
        stream->reader = feed_.reader(resume);
        stream->next_tick = stream->last_write = Clock::now();
        res.set_header("Cache-Control", "no-store");
        // httplib calls the provider over and over, one pass per tick, until it reports done or
        // returns false; the last lambda then gives the stream's place back.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                Stream& s = *stream;
                std::string out = s.started ? "" : "retry: 1000\n\n";
                s.started = true;
                // Counts on from the planned time, not from now, so small delays do not add up.
                s.next_tick += tick;
                // False means the Feed was closed, and the stream ends so that its worker can go.
                if (!feed_.wait_until(s.next_tick)) {
                    sink.done();
                    return true;
                }
                auto now = Clock::now();
                // With a pass planned for 1000 ms, waking at 1030 keeps the plan and the next is
                // due at 1040; waking at 1100 moves the plan there, and the next is due at 1140.
                if (now > s.next_tick + tick) {
                    s.next_tick = now; // fell behind: no burst to catch up
                }
                std::string data = feed_.take(s.reader);
                if (!data.empty()) {
                    // The id is read after take, which moves the reader past this batch; read
                    // before it, a reconnecting page would get the batch twice.
                    out += "id: " + std::to_string(s.reader.next) + "\nevent: tick\ndata: " + data +
                           "\n\n";
                } else if (now - s.last_write > keepalive_every) {
                    // A line that begins with a colon is a comment in an event stream: the browser
                    // ignores it, but writing it shows whether the connection still stands.
                    out += ": still here\n\n";
                }
                if (out.empty()) {
                    return true;
                }
                s.last_write = now;
                // A failed write returns false, which ends the stream once the page has gone.
                return sink.write(out.data(), out.size());
            },
            [this](bool) { --streams_; });
    }

    const Access& access_;
    Feed& feed_;
    Request_board board_;
    Calibration_panel& calibration_;
    std::filesystem::path record_dir_;
    std::string profile_;
    std::atomic<int> streams_{0};
};

} // namespace

std::optional<vane::Change> settings_change(std::string_view body, std::string& error) {
    // Parsed here first to give a plain answer for a body that is no object; change_from_json then
    // reads the same text, and its Bad_argument carries the reason for a wrong setting.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "the request is not a JSON object";
        return std::nullopt;
    }
    try {
        return vane::change_from_json(body);
    } catch (const vane::Bad_argument& e) {
        error = e.what();
        return std::nullopt;
    }
}

void dashboard(const Dashboard_options& o, const volatile std::sig_atomic_t& interrupted) {
    std::string error;
    auto where = parse_listen(o.listen, error);
    if (!where) {
        throw Error(error);
    }
    if (!std::filesystem::is_directory(o.record_dir)) {
        throw Error("--record-dir: no folder " + o.record_dir);
    }

    // Declared first so that it is destroyed last: the session, the view, the calibration and Web
    // are all given references to it. For the same reason line comes before board.
    Feed feed;
    std::unique_ptr<vane::Board> line;
    std::unique_ptr<Board_session> board;
    std::unique_ptr<Broker_view> view;
    Web::Request_board request;
    std::string shown;
    if (!o.broker.url.empty()) {
        view = std::make_unique<Broker_view>(o.broker, o.motion, feed);
        shown = view->name();
        // With a broker no command goes further than this: whatever its kind, it is refused with
        // the view's reason.
        request = [why = view->read_only()](const Command&) {
            return Command_result{Command_result::Outcome::refused, why};
        };
    } else {
        if (o.replay.file.empty()) {
            line = std::make_unique<vane::Board>(o.device, o.timeout);
        } else {
            vane::Replay replay = read_replay(o.replay);
            if (!replay.recording.damage.empty()) {
                std::cerr << "vane: " << o.replay.file << ": " << replay.recording.damage
                          << "; replaying the frames before it\n";
            }
            line = std::make_unique<vane::Board>(replay);
        }
        board = std::make_unique<Board_session>(*line, feed, o.record_dir);
        board->show_motion(o.motion, o.device);
        shown = line->name();
        request = [&board](const Command& c) { return board->request(c); };
    }
    // Through a broker the units are the Broker_view's, made afresh at each run.
    Calibration_panel::Apply apply;
    if (board) {
        // Runs from Calibration_panel::save, which catches the Error and puts its text in the
        // page's message. With a broker, apply stays null and save says that the next run takes
        // the file.
        apply = [&board](const std::string& path) {
            Command use{Command::Kind::use_calibration, {}, path};
            Command_result r = board->request(use);
            if (r.outcome != Command_result::Outcome::done) {
                throw Error(r.message);
            }
            return std::string("the units and attitude use it now");
        };
    }
    Calibration_panel calibration(feed, o.motion, o.device, apply);
    Gated_server server;
    std::string token = random_token();
    // Bound before the routes exist: the port is part of what Access checks.
    errno = 0;
    // bind_to_any_port returns the port the system picked, or a negative number, while
    // bind_to_port returns a bool; both are brought to one form, a port or a negative number for
    // failure.
    int port = where->port == 0 ? server.bind_to_any_port(host_only(where->host))
               : server.bind_to_port(host_only(where->host), where->port) ? where->port
                                                                          : -1;
    if (port < 0) {
        throw Error("cannot listen on " + o.listen +
                    (errno ? std::string(": ") + std::strerror(errno) : std::string()));
    }
    server.widen_backlog();
    where->port = port;
    Access access(token, *where);
    Web web(server, access, feed, request, calibration, o.record_dir, o.motion.profile);

    if (board) {
        // Started after the bind, so a port already in use ends the program before the session
        // runs.
        board->start();
    }
    std::atomic<bool> serving = true;
    std::thread http([&] {
        server.listen_after_bind();
        // Lets the waiting loop below end if the server stops by itself.
        serving = false;
    });
    std::cout << "vane: dashboard of " << shown << " at " << access.url()
              << "\nvane: Ctrl-C ends it" << std::endl;
    if (access.any_host()) {
        std::cerr << "vane: listening on every interface; anyone who can reach this machine "
                     "and has the URL can drive the board\n";
    }
    if (o.open) {
        open_browser(access.url());
    }
    // The interrupt arrives as a flag, so it is polled; Ctrl-C takes effect within about 100 ms.
    while (!interrupted && serving) {
        std::this_thread::sleep_for(Millis(100));
    }
    // Closed first, because the event streams and the calibration's thread wait on the Feed; left
    // open, the streams would keep their workers and the join could hang.
    feed.close();
    if (board) {
        board->stop();
    }
    server.stop();
    http.join();
    server.finish();
}

} // namespace vane::tool
