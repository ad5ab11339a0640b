// The Python module's native half, vane._vane: libvane's Board with the GIL
// released while it waits on the line, its batches turned into NumPy
// structured arrays, and its errors raised as vane's Python exceptions.
// The Python half (vane/__init__.py) gives these their pythonic shape.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/version.h"
#include "vane/vane.h"

namespace py = pybind11;

namespace {

using Millis = std::chrono::milliseconds;

// A wait on the line is cut into slices this long, between which Python
// looks at its signals: Ctrl-C takes effect within one.
constexpr Millis signal_slice{50};

// The one place a batch becomes records: counter, host_time, each of the
// run's channels, then frame_time (as in `vane log`'s CSV), every field
// copied once; with units, each channel's value in units (accx_g ...) and
// with orientation the quaternion and angles.
py::dtype record_type(const std::vector<std::string>& channels,
                      const std::vector<std::string>& unit_columns = {}, bool orientation = false) {
    py::list fields;
    fields.append(py::make_tuple("counter", "<u2"));
    fields.append(py::make_tuple("host_time", "<f8"));
    for (const std::string& c : channels) {
        fields.append(py::make_tuple(c, "<u2"));
    }
    fields.append(py::make_tuple("frame_time", "<f8"));
    for (const std::string& c : unit_columns) {
        fields.append(py::make_tuple(c, "<f8"));
    }
    if (orientation) {
        for (const char* name : vane::orientation_columns) {
            fields.append(py::make_tuple(name, "<f8"));
        }
    }
    return py::dtype::from_args(fields);
}

// Where NumPy put a field of a record type.
std::size_t offset_of(const py::dtype& type, const std::string& name) {
    return type.attr("fields")[py::str(name)].cast<py::tuple>()[1].cast<std::size_t>();
}

py::array records(const vane::Batch& batch, const std::vector<std::string>& channels,
                  vane::Motion* motion = nullptr) {
    std::vector<double> units;
    std::vector<double> angles;
    std::vector<std::string> unit_columns;
    if (motion) {
        motion->convert(batch, units, angles);
        unit_columns = motion->unit_columns();
    }
    const bool orientation = motion && motion->orientation();
    py::dtype type = record_type(channels, unit_columns, orientation);
    py::array out(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(batch.size())});
    // Each field's place is read from the type, the one place the layout is
    // made; a value of a frame is copied to its field's place in the row.
    const std::size_t counter_at = offset_of(type, "counter");
    const std::size_t host_time_at = offset_of(type, "host_time");
    const std::size_t frame_time_at = offset_of(type, "frame_time");
    std::vector<std::size_t> value_at, unit_at, angle_at;
    for (const std::string& c : channels) {
        value_at.push_back(offset_of(type, c));
    }
    for (const std::string& c : unit_columns) {
        unit_at.push_back(offset_of(type, c));
    }
    if (orientation) {
        for (const char* name : vane::orientation_columns) {
            angle_at.push_back(offset_of(type, name));
        }
    }
    auto* base = static_cast<char*>(out.mutable_data());
    const auto stride = static_cast<std::size_t>(type.itemsize());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        char* row = base + i * stride;
        const vane::Frame& f = batch.frames[i];
        std::memcpy(row + counter_at, &f.counter, sizeof f.counter);
        std::memcpy(row + host_time_at, &batch.host_time[i], sizeof(double));
        std::memcpy(row + frame_time_at, &batch.frame_time[i], sizeof(double));
        for (std::size_t c = 0; c < value_at.size(); ++c) {
            std::memcpy(row + value_at[c], &f.values[c], sizeof f.values[c]);
        }
        for (std::size_t c = 0; c < unit_at.size(); ++c) {
            std::memcpy(row + unit_at[c], &units[i * unit_at.size() + c], sizeof(double));
        }
        for (std::size_t c = 0; c < angle_at.size(); ++c) {
            std::memcpy(row + angle_at[c], &angles[i * angle_at.size() + c], sizeof(double));
        }
    }
    return out;
}

py::dict settings_dict(const vane::Settings& s) {
    py::dict d;
    d["channels"] = py::tuple(py::cast(s.channels));
    d["ascii"] = s.ascii;
    d["auto_run"] = s.auto_run;
    d["range"] = s.range;
    d["rate"] = s.rate;
    d["bluetooth"] = s.bluetooth;
    return d;
}

Millis millis(double seconds) {
    if (!(seconds > 0) || seconds > 1e6) {
        throw vane::Bad_argument("a wait must be more than 0 and at most 1e6 seconds (not " +
                                 std::to_string(seconds) + ")");
    }
    return std::max(Millis{1}, Millis(static_cast<Millis::rep>(seconds * 1000)));
}

// A Board as Python holds it. close() ends it at once and releases the
// device, however long Python keeps the object (a traceback that IPython
// keeps holds the frames that name it). One thread at a time: another gets
// Busy at once, rather than a turn in the middle of the first one's
// dialogue with the board.
class Shared_board {
    static vane::Busy in_use() {
        return vane::Busy("the board is in use by another thread (a Board is for one thread at a "
                          "time)");
    }

  public:
    Shared_board(const std::string& device, Millis timeout)
        : board_(std::make_unique<vane::Board>(device, timeout)) {}
    explicit Shared_board(const vane::Replay& replay)
        : board_(std::make_unique<vane::Board>(replay)) {}

    // The board for one call.
    class Use {
      public:
        explicit Use(Shared_board& shared) : lock_(shared.mutex_, std::try_to_lock) {
            if (!lock_.owns_lock()) {
                throw in_use();
            }
            if (!shared.board_) {
                throw vane::Error("the board is closed");
            }
            board_ = shared.board_.get();
        }
        vane::Board& operator*() const { return *board_; }
        vane::Board* operator->() const { return board_; }

      private:
        std::unique_lock<std::mutex> lock_;
        vane::Board* board_ = nullptr;
    };

    // A closed board streams no more, which a stream's clean-up asks.
    bool streaming() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            throw in_use();
        }
        return board_ && board_->streaming();
    }

    // Stops a run still going (errors then are dropped) and closes the line.
    void close() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            throw in_use();
        }
        std::unique_ptr<vane::Board> closing = std::move(board_);
        lock.unlock();
        py::gil_scoped_release released;
        closing.reset();
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<vane::Board> board_;
};

// Frames that arrive within `wait` seconds, at most `most`. Python's signals
// are looked at between slices; KeyboardInterrupt leaves the run going for
// the caller's clean-up to stop.
py::array read_frames(Shared_board& shared, double wait, std::size_t most, vane::Motion* motion) {
    Shared_board::Use board(shared);
    vane::Batch batch;
    const auto until = std::chrono::steady_clock::now() + millis(wait);
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        {
            py::gil_scoped_release released;
            board->read(batch, std::clamp(left, Millis{1}, signal_slice), most - batch.size());
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        // A replay's run ends with its recording.
        if (batch.size() >= most || std::chrono::steady_clock::now() >= until ||
            !board->streaming()) {
            return records(batch, board->channels(), motion);
        }
    }
}

// `call` on the board with the GIL released, for one thread.
template <class Call> auto released(Shared_board& shared, Call call) {
    Shared_board::Use board(shared);
    py::gil_scoped_release unlocked;
    return call(*board);
}

} // namespace

PYBIND11_MODULE(_vane, m) {
    m.doc() = "libvane's Board for Python; use the vane package, not this module";

    // The exception classes are Python's own (vane/_errors.py), so that they
    // also derive from the built-in ones they resemble.
    py::module_ errors = py::module_::import("vane._errors");
    static py::object error = errors.attr("Error");
    static py::object line_closed = errors.attr("LineClosed");
    static py::object busy = errors.attr("Busy");
    static py::object bad_argument = errors.attr("BadArgument");
    static py::object timeout = errors.attr("Timeout");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const vane::Line_closed& e) {
            PyErr_SetString(line_closed.ptr(), e.what());
        } catch (const vane::Busy& e) {
            PyErr_SetString(busy.ptr(), e.what());
        } catch (const vane::Bad_argument& e) {
            PyErr_SetString(bad_argument.ptr(), e.what());
        } catch (const vane::Timeout& e) {
            PyErr_SetString(timeout.ptr(), e.what());
        } catch (const vane::Error& e) {
            PyErr_SetString(error.ptr(), e.what());
        }
    });

    m.attr("__version__") = vane::version();
    m.def("channel_names", &vane::channel_names);
    m.def("range_names", &vane::range_names);
    m.attr("orientation_names") = py::cast(std::vector<std::string>(
        vane::orientation_columns.begin(), vane::orientation_columns.end()));
    m.def("record_type", &record_type, py::arg("channels"),
          py::arg("unit_columns") = std::vector<std::string>{}, py::arg("orientation") = false);

    m.def("check_calibration", &vane::check_calibration_file, py::arg("path"));
    // The curve as two arrays, tau and deviation, from `vane noise`'s estimator.
    m.def(
        "allan_deviation",
        [](const py::array_t<double, py::array::c_style | py::array::forcecast>& samples,
           double tau0) {
            std::vector<double> series(samples.data(), samples.data() + samples.size());
            std::vector<vane::Allan_point> curve;
            {
                py::gil_scoped_release released;
                curve = vane::allan_deviation(series, tau0);
            }
            py::array_t<double> tau(static_cast<py::ssize_t>(curve.size()));
            py::array_t<double> deviation(static_cast<py::ssize_t>(curve.size()));
            for (std::size_t i = 0; i < curve.size(); ++i) {
                tau.mutable_at(static_cast<py::ssize_t>(i)) = curve[i].tau;
                deviation.mutable_at(static_cast<py::ssize_t>(i)) = curve[i].deviation;
            }
            return py::make_tuple(tau, deviation);
        },
        py::arg("samples"), py::arg("tau0"));
    // vane.Emulator's: libvane's, which ends vane-emu with this process.
    py::class_<vane::Emulator>(m, "Emulator")
        .def(py::init([](std::string program, std::string image, std::string flash,
                         std::optional<unsigned> seed,
                         std::vector<std::pair<std::string, std::string>> sensors,
                         std::string motion, std::optional<unsigned> board_seed,
                         std::string board_errors, std::string sensor_profile, bool fast,
                         double start_timeout) {
                 vane::Emulator_options o;
                 o.program = std::move(program);
                 o.image = std::move(image);
                 o.flash = std::move(flash);
                 o.seed = seed;
                 o.sensors = std::move(sensors);
                 o.motion = std::move(motion);
                 o.board_seed = board_seed;
                 o.board_errors = std::move(board_errors);
                 o.sensor_profile = std::move(sensor_profile);
                 o.fast = fast;
                 o.start_timeout = std::chrono::milliseconds(
                     static_cast<std::chrono::milliseconds::rep>(start_timeout * 1000));
                 return new vane::Emulator(o);
             }),
             py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("path", &vane::Emulator::path)
        .def_property_readonly("flash", &vane::Emulator::flash)
        .def_property_readonly("command", &vane::Emulator::command)
        .def_property_readonly("pid", &vane::Emulator::pid)
        .def("log", &vane::Emulator::log)
        .def("stop", &vane::Emulator::stop, py::call_guard<py::gil_scoped_release>());

    py::class_<vane::Motion>(m, "Motion")
        .def(py::init([](Shared_board& board, bool orientation, std::string calibration,
                         bool no_calibration, bool force, std::string name, std::string profile) {
                 vane::Motion_options o{orientation, std::move(calibration), no_calibration,
                                        force,       std::move(name),        std::move(profile)};
                 return new vane::Motion(*Shared_board::Use(board), o);
             }),
             py::arg("board"), py::arg("orientation"), py::arg("calibration"),
             py::arg("no_calibration"), py::arg("force"), py::arg("name"), py::arg("profile"))
        .def_property_readonly("note", &vane::Motion::note)
        .def_property_readonly("unit_columns", &vane::Motion::unit_columns);

    using Board = vane::Board;
    // A recording's counts as a replay Board (vane.replay reads the file).
    m.def(
        "replay_board",
        [](const std::string& name, std::vector<std::string> channels,
           py::array_t<uint16_t, py::array::c_style | py::array::forcecast> counters,
           py::array_t<uint16_t, py::array::c_style | py::array::forcecast> values,
           py::array_t<double, py::array::c_style | py::array::forcecast> times,
           std::optional<std::string> settings, double speed, bool fast, double start,
           std::optional<double> stop) {
            vane::Replay r;
            r.speed = speed;
            r.fast = fast;
            r.from = start;
            r.to = stop;
            vane::Recording& rec = r.recording;
            rec.name = name;
            rec.channels = std::move(channels);
            if (settings) {
                rec.settings = vane::settings_from_json(*settings);
            }
            const auto n = static_cast<std::size_t>(counters.size());
            const std::size_t width = rec.channels.size();
            if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(0)) != n ||
                static_cast<std::size_t>(values.shape(1)) != width ||
                static_cast<std::size_t>(times.size()) != n || width > vane::max_channels) {
                throw vane::Bad_argument("a replay needs a counter, a time and a value of each "
                                         "channel for every frame");
            }
            auto counter = counters.unchecked<1>();
            auto value = values.unchecked<2>();
            auto time = times.unchecked<1>();
            rec.frames.resize(n);
            rec.times.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                vane::Frame& f = rec.frames[i];
                f.counter = counter(i);
                f.count = static_cast<uint8_t>(width);
                for (std::size_t c = 0; c < width; ++c) {
                    f.values[c] = value(i, c);
                }
                rec.times[i] = time(i);
            }
            return new Shared_board(r);
        },
        py::arg("name"), py::arg("channels"), py::arg("counters"), py::arg("values"),
        py::arg("times"), py::arg("settings"), py::arg("speed"), py::arg("fast"), py::arg("start"),
        py::arg("stop"));

    py::class_<Shared_board>(m, "Board")
        .def(py::init([](const std::string& device, double timeout) {
                 const Millis wait = millis(timeout);
                 py::gil_scoped_release unlocked;
                 return new Shared_board(device, wait);
             }),
             py::arg("device"), py::arg("timeout"))
        .def("close", &Shared_board::close)
        .def("settings",
             [](Shared_board& b) {
                 return settings_dict(released(b, [](Board& board) { return board.settings(); }));
             })
        .def(
            "apply",
            [](Shared_board& b, std::optional<std::vector<std::string>> channels,
               std::optional<std::string> range, std::optional<int> rate, std::optional<bool> ascii,
               std::optional<bool> auto_run, std::optional<bool> bluetooth) {
                vane::Change c;
                c.channels = channels;
                c.range = range;
                c.rate = rate;
                c.ascii = ascii;
                c.auto_run = auto_run;
                c.bluetooth = bluetooth;
                return settings_dict(released(b, [&](Board& board) { return board.apply(c); }));
            },
            py::arg("channels"), py::arg("range"), py::arg("rate"), py::arg("ascii"),
            py::arg("auto_run"), py::arg("bluetooth"))
        .def("start", [](Shared_board& b) { released(b, [](Board& board) { board.start(); }); })
        .def("stop",
             [](Shared_board& b) { return released(b, [](Board& board) { return board.stop(); }); })
        .def("read", &read_frames, py::arg("wait"), py::arg("most"), py::arg("motion") = nullptr)
        .def_property_readonly("streaming", &Shared_board::streaming)
        .def_property_readonly("channels",
                               [](Shared_board& b) { return Shared_board::Use(b)->channels(); })
        // As bytes: a device's path need not be UTF-8.
        .def_property_readonly(
            "name", [](Shared_board& b) { return py::bytes(Shared_board::Use(b)->name()); })
        .def("counts", [](Shared_board& b) {
            vane::Counts c = Shared_board::Use(b)->counts();
            py::dict d;
            d["frames"] = c.frames;
            d["gaps"] = c.gaps;
            d["lost"] = c.lost;
            d["resyncs"] = c.resyncs;
            d["bytes_skipped"] = c.bytes_skipped;
            return d;
        });
}
