// The player's figures side by side with their references, on generated films:
// - CPU seconds per film second, the program together with its own X server (each player
//   gets an X server of its own, so the server's painting is counted), against a bare
//   playbin (videoconvert to BGRx, fake sinks: decoding and conversion, no painting: the
//   floor), against a bare playbin painting through ximagesink and against mpv painting
//   through X11; with the frames each painting player lost;
// - peak resident memory while playing 1080p;
// - snapshot, accept -> file written, against tjbench compressing the very frame saved;
// - start -> main window painted, against a minimal Qt window;
// - open -> first frame painted, against a bare playbin prerolling to PAUSED.
// Every comparison runs round after round, the programs in turn and in a rotating order, so
// that load from elsewhere on the machine hits them alike; the table gives medians, the
// spread (min-max) and the ratio pair by pair.
//
// The program takes no arguments; it is driven through FRAMELUX_BENCH_* variables that only
// this harness sets (see app/BenchProbe.cpp).
//
// Usage: bench_player --program PATH --film 1080p=PATH --film 4k=PATH --film vp9=PATH
//                     [--rounds N] [--launches N] [--snapshots N] [--work DIR]
//                     [--play-only 1]   the playing rows alone
//                     [--launch-only 1] the launching rows alone (start, open, snapshot)
// Helper modes (run by the harness itself):
//        bench_player minimal-window           a minimal Qt window; marks its first paint
//        bench_player bare-preroll FILM        bare playbin to PAUSED; prints milliseconds
//        bench_player bare-preroll FILM warm   the same, timed once GStreamer has started and
//                                              its decoders' plugin (libav) is loaded
//        bench_player bare-paint FILM          bare playbin painting on $DISPLAY; prints the
//                                              frames rendered and dropped
//        bench_player make-film OUT WIDTH HEIGHT SECONDS VIDEO-ENCODER MUXER AUDIO-ENCODER

#include "PaintingReferences.h"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void appendMark(const char* name) {
    const QByteArray path = qgetenv("FRAMELUX_BENCH_MARKS");
    if (path.isEmpty()) {
        return;
    }
    QFile file(QString::fromLocal8Bit(path));
    if (file.open(QIODevice::Append)) {
        file.write(QByteArray(name) + ' ' + QByteArray::number(nowNs()) + '\n');
    }
}

// ---- Helper modes ----

// The reference for start-up: a top-level widget of the main window's size, timed the same
// way (the first update of the window painted and flushed), then the program ends.
class MinimalWindow : public QWidget {
protected:
    bool event(QEvent* event) override {
        const bool update = event->type() == QEvent::UpdateRequest;
        const bool handled = QWidget::event(event);
        if (update && !m_marked) {
            m_marked = true;
            appendMark("window-painted");
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return handled;
    }

private:
    bool m_marked = false;
};

int minimalWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    MinimalWindow window;
    window.resize(368, 330);
    window.show();
    return QApplication::exec();
}

// The reference for opening: a playbin built and prerolled to PAUSED with the video path
// the engine needs (conversion to BGRx), fake sinks, as a bare program would.
int barePreroll(const char* film, bool warm) {
    // The program starts GStreamer and loads libav before any film is opened; timed warm, the
    // bare preroll leaves both out of its time as well.
    const std::int64_t early = nowNs();
    gst_init(nullptr, nullptr);
    if (warm) {
        if (GstPlugin* plugin = gst_plugin_load_by_name("libav")) {
            gst_object_unref(plugin);
        }
    }
    const std::int64_t start = warm ? nowNs() : early;
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    GstElement* video = gst_parse_bin_from_description(
        "videoconvert ! video/x-raw,format=BGRx ! fakesink sync=true", TRUE, nullptr);
    GstElement* audio = gst_element_factory_make("fakesink", nullptr);
    g_object_set(audio, "sync", TRUE, nullptr);
    gchar* uri = gst_filename_to_uri(film, nullptr);
    g_object_set(playbin, "uri", uri, "video-sink", video, "audio-sink", audio, nullptr);
    g_free(uri);
    gst_element_set_state(playbin, GST_STATE_PAUSED);
    GstBus* bus = gst_element_get_bus(playbin);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 20 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
    const bool prerolled =
        message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE;
    const std::int64_t end = nowNs();
    if (message != nullptr) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
    if (!prerolled) {
        std::fprintf(stderr, "bare playbin: no preroll\n");
        return 1;
    }
    std::printf("%.3f\n", static_cast<double>(end - start) / 1e6);
    return 0;
}

// Films: a moving zone plate (fine detail everywhere, changing every frame, so the encoder
// spends its whole bit rate and the decoder works as on a real film) with a tone beside it.
// The top eighth carries the frame's number in kIndexBits columns, white for 1, most
// significant bit on the left, so the program can tell which frame it painted.
constexpr int kIndexBits = 12;

struct Stamp {
    int width = 0;
    int height = 0;
    std::uint64_t index = 0;
};

GstPadProbeReturn stampIndex(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& stamp = *static_cast<Stamp*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map{};
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        return GST_PAD_PROBE_OK;
    }
    const int width = stamp.width;
    const int height = stamp.height;
    const qsizetype stride = qsizetype(width) * 4;
    for (int y = 0; y < height / 8; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(map.data + y * stride);
        for (int bit = 0; bit < kIndexBits; ++bit) {
            const std::uint32_t colour =
                (stamp.index >> (kIndexBits - 1 - bit)) & 1 ? 0xffffffffu : 0xff000000u;
            std::fill(row + bit * width / kIndexBits, row + (bit + 1) * width / kIndexBits, colour);
        }
    }
    ++stamp.index;
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

// make-film OUT WIDTH HEIGHT SECONDS VIDEO-ENCODER MUXER AUDIO-ENCODER
int makeFilm(const std::vector<std::string>& a) {
    gst_init(nullptr, nullptr);
    const int frames = std::atoi(a[4].c_str()) * 25;
    Stamp stamp{std::atoi(a[2].c_str()), std::atoi(a[3].c_str())};
    const std::string description =
        "videotestsrc num-buffers=" + std::to_string(frames) +
        " pattern=zone-plate kx2=20 ky2=20 kt=1 ! video/x-raw,format=BGRx,width=" + a[2] +
        ",height=" + a[3] +
        ",framerate=25/1 ! identity name=stamp ! videoconvert ! "
        "video/x-raw,format=I420 ! " +
        a[5] + " ! " + a[6] + " name=mux ! filesink location=\"" + a[1] +
        "\" audiotestsrc num-buffers=" + std::to_string(frames) +
        " samplesperbuffer=1920 volume=0.1 ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! " +
        a[7] + " ! mux.";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        std::fprintf(stderr, "%s\n", error != nullptr ? error->message : "no pipeline");
        return 1;
    }
    GstElement* stamper = gst_bin_get_by_name(GST_BIN(pipeline), "stamp");
    GstPad* pad = gst_element_get_static_pad(stamper, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &stampIndex, &stamp, nullptr);
    gst_object_unref(pad);
    gst_object_unref(stamper);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool done = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return done ? 0 : 1;
}

// ---- Running a player ----

struct Run {
    bool ok = false;
    double cpuS = 0;  // the player process: user + system
    double xCpuS = 0; // its X server over the player's life
    long maxRssKb = 0;
    std::int64_t startNs = 0; // just before the player was started
    std::multimap<std::string, std::int64_t> marks;
    std::string output; // what it printed on stdout
};

double processCpuSeconds(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray stat = file.readAll();
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

// An X server of its own for one player; it picks a free display and says when it is ready.
class XServer {
public:
    bool start() {
        int ready[2];
        if (pipe(ready) != 0) {
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(ready[1]);
            // Large enough for a 4K picture at its own size with the window's bands.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "3900x2400x24",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char number[32] = {};
        ssize_t got = 0;
        while (got < 31) {
            const ssize_t n = read(ready[0], number + got, static_cast<size_t>(31 - got));
            if (n <= 0 || std::memchr(number, '\n', static_cast<size_t>(got + n)) != nullptr) {
                got += std::max<ssize_t>(n, 0);
                break;
            }
            got += n;
        }
        close(ready[0]);
        m_display = ":" + std::to_string(std::atoi(number));
        return got > 0;
    }
    ~XServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }
    double cpuSeconds() const { return processCpuSeconds(m_pid); }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Runs that timed out or did not end cleanly: the table shows n/a for them, and the harness
// fails at the end, so that a broken program or reference cannot go unseen.
int failedRuns = 0;

std::string tempPath(const std::string& work, const char* name) {
    static int serial = 0;
    return work + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

Run runPlayer(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env, bool withX,
              double timeoutS, const std::string& work) {
    Run run;
    std::optional<XServer> x;
    if (withX) {
        x.emplace();
        if (!x->start()) {
            std::fprintf(stderr, "cannot start Xvfb\n");
            return run;
        }
    }
    const std::string marks = tempPath(work, "marks");
    const std::string out = tempPath(work, "out");
    const double xBefore = x ? x->cpuSeconds() : 0;
    run.startNs = nowNs();
    const pid_t pid = fork();
    if (pid == 0) {
        if (x) {
            setenv("DISPLAY", x->display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            unsetenv("DISPLAY");
        }
        setenv("FRAMELUX_BENCH_MARKS", marks.c_str(), 1);
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        if (!qEnvironmentVariableIsSet("BENCH_VERBOSE")) {
            dup2(null, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    const std::int64_t deadline = run.startNs + static_cast<std::int64_t>(timeoutS * 1e9);
    bool timedOut = false;
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            break;
        }
        if (!timedOut && nowNs() > deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
        }
        usleep(20'000);
    }
    run.xCpuS = x ? x->cpuSeconds() - xBefore : 0;
    run.cpuS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.maxRssKb = usage.ru_maxrss;
    run.ok = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) {
        ++failedRuns;
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(),
                     timedOut ? "timed out" : "did not end cleanly");
    }
    QFile marksFile(QString::fromStdString(marks));
    if (marksFile.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : marksFile.readAll().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 2) {
                run.marks.emplace(parts[0].toStdString(), parts[1].toLongLong());
            }
        }
    }
    QFile outFile(QString::fromStdString(out));
    if (outFile.open(QIODevice::ReadOnly)) {
        run.output = outFile.readAll().toStdString();
    }
    QFile::remove(QString::fromStdString(marks));
    QFile::remove(QString::fromStdString(out));
    return run;
}

std::vector<std::int64_t> marksOf(const Run& run, const std::string& name) {
    std::vector<std::int64_t> values;
    const auto [first, last] = run.marks.equal_range(name);
    for (auto it = first; it != last; ++it) {
        values.push_back(it->second);
    }
    std::sort(values.begin(), values.end());
    return values;
}

// ---- Statistics and the table ----

struct Stat {
    double median = NAN;
    double min = NAN;
    double max = NAN;
};

Stat statOf(std::vector<double> values) {
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// Pair by pair, so that a machine whose speed drifts between rounds still compares fairly.
Stat ratioOf(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
        ratios.push_back(reference[i] > 0 ? ours[i] / reference[i] : NAN);
    }
    return statOf(ratios);
}

std::string format(const Stat& stat, const char* pattern) {
    if (std::isnan(stat.median)) {
        return "n/a";
    }
    char text[128];
    const std::string f = std::string(pattern) + " (" + pattern + "–" + pattern + ")";
    std::snprintf(text, sizeof text, f.c_str(), stat.median, stat.min, stat.max);
    return text;
}

struct Row {
    std::string figure;
    std::string ours;
    std::string reference;
    std::string ratio;
    std::string target;
};

void printTable(FILE* out, const std::string& title, const std::vector<Row>& rows) {
    std::fprintf(out,
                 "\n%s\n\n| figure | Framelux | reference | ratio | target |\n"
                 "|---|---|---|---|---|\n",
                 title.c_str());
    for (const Row& row : rows) {
        std::fprintf(out, "| %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.ours.c_str(),
                     row.reference.c_str(), row.ratio.c_str(), row.target.c_str());
    }
    std::fflush(out);
}

struct Options {
    std::string program;
    std::string self;
    std::string work = "/tmp";
    std::map<std::string, std::string> films; // 1080p, 4k, vp9
    int rounds = 5;
    int launches = 7;
    int snapshots = 5;
    std::string mpvScript;   // kMpvDropsScript, written into the work folder
    bool playOnly = false;   // the playing rows alone
    bool launchOnly = false; // the start, open and snapshot rows alone
};

double filmSeconds(const std::string& path) {
    GstDiscoverer* discoverer = gst_discoverer_new(30 * GST_SECOND, nullptr);
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, nullptr);
    g_free(uri);
    const double seconds =
        info != nullptr ? static_cast<double>(gst_discoverer_info_get_duration(info)) / 1e9 : 0;
    if (info != nullptr) {
        g_object_unref(info);
    }
    g_object_unref(discoverer);
    return seconds;
}

// How many pictures the film's video stream holds, counted at its demuxer's output: the
// container's length is the longest stream's (the sound may run a little longer).
double filmFrameCount(const std::string& path) {
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    const std::string description = std::string("uridecodebin expose-all-streams=false uri=") +
                                    uri +
                                    " caps=\"video/x-h264;video/x-vp9\" ! fakesink name=count";
    g_free(uri);
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (pipeline == nullptr) {
        return 0;
    }
    std::atomic<int> count{0};
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "count");
    GstPad* input = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        input, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer counter) {
            ++*static_cast<std::atomic<int>*>(counter);
            return GST_PAD_PROBE_OK;
        },
        &count, nullptr);
    gst_object_unref(input);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool whole = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return whole ? count.load() : 0;
}

std::vector<std::string> bareCommand(const std::string& film) {
    const gchar* raw = film.c_str();
    gchar* uri = gst_filename_to_uri(raw, nullptr);
    std::vector<std::string> command{"gst-launch-1.0", "-q", "playbin", std::string("uri=") + uri,
                                     // Late pictures dropped as by any video sink.
                                     "video-sink=videoconvert ! video/x-raw,format=BGRx ! "
                                     "fakesink sync=true qos=true max-lateness=20000000",
                                     "audio-sink=fakesink sync=true"};
    g_free(uri);
    return command;
}

std::vector<std::string> mpvCommand(const std::string& film, const std::string& script) {
    return {"mpv",      "--no-config", "--vo=x11",           "--ao=null", "--no-terminal",
            "--osc=no", "--hwdec=no",  "--script=" + script, film};
}

// Two counts printed on one line by a reference, or NaNs.
std::pair<double, double> twoCounts(const Run& run) {
    unsigned long long first = 0;
    unsigned long long second = 0;
    if (!run.ok || std::sscanf(run.output.c_str(), "%llu %llu", &first, &second) != 2) {
        return {NAN, NAN};
    }
    return {static_cast<double>(first), static_cast<double>(second)};
}

// CPU per film second for one film: program, bare playbin, bare painting playbin and mpv in
// turn, round by round.
struct PlayFigures {
    std::vector<double> ours, oursX, bare, paint, paintX, mpv, mpvX, oursRss, bareRss, paintRss,
        mpvRss;
    std::vector<double> lagMs;  // every picture painted in steady state, all rounds
    std::vector<double> frames; // pictures painted per round
    // Frames of the film never painted, per round: the program's, from its own count of
    // pictures painted; the bare painter's, those fpsdisplaysink did not count as rendered
    // on time; mpv's, its output's and its decoder's drops.
    std::vector<double> oursLost, paintLost, mpvLost;
    double filmFrames = 0;
};

PlayFigures measurePlay(const Options& options, const std::string& film) {
    const double seconds = filmSeconds(film);
    PlayFigures figures;
    const double counted = filmFrameCount(film);
    figures.filmFrames = counted > 0 ? counted : std::round(seconds * 25);
    if (seconds <= 0) {
        std::fprintf(stderr, "%s: no duration\n", film.c_str());
        return figures;
    }
    const double timeout = seconds + 60;
    // The program quits this long after its first picture: the end of the film plus a margin.
    const std::string playFor = std::to_string(seconds + 0.3);
    for (int round = 0; round < options.rounds; ++round) {
        for (int turn = 0; turn < 4; ++turn) {
            switch ((round + turn) % 4) {
            case 0: {
                const Run run = runPlayer({options.program},
                                          {{"FRAMELUX_BENCH_FILM", film},
                                           {"FRAMELUX_BENCH_PLAY_SECONDS", playFor},
                                           {"FRAMELUX_BENCH_LAG", "1"}},
                                          true, timeout, options.work);
                for (const std::int64_t lag : marksOf(run, "lag")) {
                    figures.lagMs.push_back(static_cast<double>(lag) / 1e6);
                }
                const auto frames = marksOf(run, "frames");
                // Which pictures were never painted (the first one painted is not among those
                // noted), to tell a slow start from a stall or an early end.
                std::vector<bool> seen(static_cast<size_t>(figures.filmFrames), false);
                for (const std::int64_t index : marksOf(run, "shown")) {
                    if (index >= 0 && index < static_cast<std::int64_t>(seen.size())) {
                        seen[static_cast<size_t>(index)] = true;
                    }
                }
                std::string missing;
                for (size_t index = 1; index < seen.size(); ++index) {
                    missing += seen[index] ? "" : " " + std::to_string(index);
                }
                std::fprintf(stderr, "%s round %d: pictures not painted:%s\n", film.c_str(), round,
                             missing.empty() ? " none" : missing.c_str());
                figures.frames.push_back(frames.empty() ? NAN : static_cast<double>(frames[0]));
                // The count is of the pictures after the first.
                figures.oursLost.push_back(run.ok && !frames.empty()
                                               ? figures.filmFrames - 1 -
                                                     static_cast<double>(frames[0])
                                               : NAN);
                figures.ours.push_back(run.ok ? (run.cpuS + run.xCpuS) / seconds : NAN);
                figures.oursX.push_back(run.ok ? run.xCpuS / seconds : NAN);
                figures.oursRss.push_back(run.ok ? run.maxRssKb / 1024.0 : NAN);
                break;
            }
            case 1: {
                const Run run = runPlayer(bareCommand(film), {}, false, timeout, options.work);
                figures.bare.push_back(run.ok ? run.cpuS / seconds : NAN);
                figures.bareRss.push_back(run.ok ? run.maxRssKb / 1024.0 : NAN);
                break;
            }
            case 2: {
                const Run run =
                    runPlayer(mpvCommand(film, options.mpvScript), {}, true, timeout, options.work);
                figures.mpv.push_back(run.ok ? (run.cpuS + run.xCpuS) / seconds : NAN);
                figures.mpvX.push_back(run.ok ? run.xCpuS / seconds : NAN);
                figures.mpvRss.push_back(run.ok ? run.maxRssKb / 1024.0 : NAN);
                const auto [outputDrops, decoderDrops] = twoCounts(run);
                figures.mpvLost.push_back(outputDrops + decoderDrops);
                break;
            }
            case 3: {
                const Run run =
                    runPlayer({options.self, "bare-paint", film}, {}, true, timeout, options.work);
                figures.paint.push_back(run.ok ? (run.cpuS + run.xCpuS) / seconds : NAN);
                figures.paintX.push_back(run.ok ? run.xCpuS / seconds : NAN);
                figures.paintRss.push_back(run.ok ? run.maxRssKb / 1024.0 : NAN);
                const double rendered = twoCounts(run).first;
                figures.paintLost.push_back(figures.filmFrames - rendered);
                break;
            }
            }
        }
    }
    return figures;
}

// The event loop's longest gap, ms, during a burst of 20 Right presses 100 ms apart while the
// film plays (as a held key repeats): one launch a round.
std::vector<double> measureBurst(const Options& options, const std::string& film) {
    std::vector<double> gaps;
    for (int round = 0; round < options.rounds; ++round) {
        const Run run = runPlayer({options.program},
                                  {{"FRAMELUX_BENCH_FILM", film}, {"FRAMELUX_BENCH_BURST", "20"}},
                                  true, 120, options.work);
        const auto gap = marksOf(run, "burst-gap");
        gaps.push_back(run.ok && !gap.empty() ? static_cast<double>(gap[0]) / 1e6 : NAN);
    }
    return gaps;
}

// Start, open and snapshot figures: launches of the program on a film, each taking
// `snapshots` stills of its first frame, in turn with the references.
struct LaunchFigures {
    std::vector<double> start, minimalStart, open, bareOpen, warmOpen, minimalRss;
    std::vector<double> snapshot; // every snapshot of every launch
    std::vector<double> tjbench;  // one per launch, of the frame that launch saved
    std::vector<double> snapshotPerLaunch;
};

// tjbench's own timing of compressing the frame (BGRX in memory, 4:2:0, quality 90),
// in milliseconds per frame.
double tjbenchMs(const std::string& frame) {
    const Run run = runPlayer({"tjbench", frame, "90", "-subsamp", "420", "-bgrx", "-componly",
                               "-nowrite", "-benchtime", "1", "-warmup", "0.5", "-quiet"},
                              {}, false, 120, "/tmp");
    // The last line: format, subsampling, quality, width, height, compression Mpixels/s, ...
    const QList<QByteArray> lines = QByteArray::fromStdString(run.output).trimmed().split('\n');
    const QList<QByteArray> fields = lines.last().simplified().split(' ');
    if (!run.ok || fields.size() < 8) {
        return NAN;
    }
    const qsizetype n = fields.size();
    const double perf = fields[n - 3].toDouble();
    const double pixels = fields[n - 5].toDouble() * fields[n - 4].toDouble();
    return perf > 0 ? pixels / perf / 1e3 : NAN;
}

LaunchFigures measureLaunches(const Options& options, const std::string& film, bool timeStart) {
    LaunchFigures figures;
    for (int round = 0; round < options.launches; ++round) {
        const std::string dir = tempPath(options.work, "snap");
        QDir().mkpath(QString::fromStdString(dir));
        for (int turn = 0; turn < 3; ++turn) {
            switch ((round + turn) % 3) {
            case 0: {
                const Run run =
                    runPlayer({options.program},
                              {{"FRAMELUX_BENCH_FILM", film},
                               {"FRAMELUX_BENCH_SNAPSHOTS", std::to_string(options.snapshots)},
                               {"FRAMELUX_BENCH_SNAPSHOT_DIR", dir}},
                              true, 120, options.work);
                const auto painted = marksOf(run, "window-painted");
                const auto opened = marksOf(run, "open");
                const auto shown = marksOf(run, "frame-painted");
                const auto accepted = marksOf(run, "snapshot-accept");
                const auto written = marksOf(run, "snapshot-written");
                const bool ok = run.ok && !painted.empty() && !opened.empty() && !shown.empty() &&
                                written.size() == static_cast<size_t>(options.snapshots);
                if (run.ok && !ok) {
                    ++failedRuns;
                    std::fprintf(stderr, "the program did not note every step\n");
                }
                figures.start.push_back(ok ? (painted[0] - run.startNs) / 1e6 : NAN);
                figures.open.push_back(ok ? (shown[0] - opened[0]) / 1e6 : NAN);
                std::vector<double> saves;
                for (size_t i = 0; i < std::min(accepted.size(), written.size()); ++i) {
                    saves.push_back((written[i] - accepted[i]) / 1e6);
                }
                figures.snapshot.insert(figures.snapshot.end(), saves.begin(), saves.end());
                figures.snapshotPerLaunch.push_back(statOf(saves).median);
                break;
            }
            case 1: {
                if (!timeStart) {
                    break;
                }
                const Run run =
                    runPlayer({options.self, "minimal-window"}, {}, true, 60, options.work);
                const auto painted = marksOf(run, "window-painted");
                figures.minimalStart.push_back(
                    run.ok && !painted.empty() ? (painted[0] - run.startNs) / 1e6 : NAN);
                figures.minimalRss.push_back(run.ok ? run.maxRssKb / 1024.0 : NAN);
                break;
            }
            case 2: {
                const Run run =
                    runPlayer({options.self, "bare-preroll", film}, {}, false, 60, options.work);
                figures.bareOpen.push_back(run.ok ? std::atof(run.output.c_str()) : NAN);
                const Run warm = runPlayer({options.self, "bare-preroll", film, "warm"}, {}, false,
                                           60, options.work);
                figures.warmOpen.push_back(warm.ok ? std::atof(warm.output.c_str()) : NAN);
                break;
            }
            }
        }
        const std::string frame = dir + "/frame.ppm";
        figures.tjbench.push_back(QFile::exists(QString::fromStdString(frame)) ? tjbenchMs(frame)
                                                                               : NAN);
        QDir(QString::fromStdString(dir)).removeRecursively();
    }
    return figures;
}

int table(const Options& options) {
    gst_init(nullptr, nullptr);
    std::vector<Row> rows;
    auto cpuRows = [&](const char* label, const std::string& key, bool rss) {
        if (!options.films.count(key) || options.launchOnly) {
            return;
        }
        const PlayFigures f = measurePlay(options, options.films.at(key));
        rows.push_back(
            {std::string("CPU s per film s, ") + label +
                 " real time (program + its X server; X alone " + format(statOf(f.oursX), "%.3f") +
                 ")",
             format(statOf(f.ours), "%.3f"),
             "bare `playbin` + `videoconvert` BGRx + `fakesink` " + format(statOf(f.bare), "%.3f"),
             format(ratioOf(f.ours, f.bare), "%.2f"), "≤ 1.00"});
        rows.push_back({std::string("same, against mpv, ") + label, format(statOf(f.ours), "%.3f"),
                        "`mpv --vo=x11 --ao=null` " + format(statOf(f.mpv), "%.3f") + " (X alone " +
                            format(statOf(f.mpvX), "%.3f") + ")",
                        format(ratioOf(f.ours, f.mpv), "%.2f"), "≤ 0.90"});
        rows.push_back({std::string("same, against the bare painting player, ") + label,
                        format(statOf(f.ours), "%.3f"),
                        "`playbin` (its own converter) + `ximagesink` " +
                            format(statOf(f.paint), "%.3f") + " (X alone " +
                            format(statOf(f.paintX), "%.3f") + ")",
                        format(ratioOf(f.ours, f.paint), "%.2f"), "≤ 1.00"});
        rows.push_back({std::string("frames lost playing ") + label + " (of " +
                            std::to_string(static_cast<int>(f.filmFrames)) +
                            "): median (best–worst round)",
                        format(statOf(f.oursLost), "%.0f"),
                        "bare painting player " + format(statOf(f.paintLost), "%.0f") + "; mpv " +
                            format(statOf(f.mpvLost), "%.0f"),
                        "", "0 at 1080p; at 4K ≤ 3 and fewer than the better reference"});
        std::vector<double> lags = f.lagMs;
        std::sort(lags.begin(), lags.end());
        const auto quantile = [&lags](double q) {
            return lags.empty() ? NAN : lags[static_cast<size_t>(q * (lags.size() - 1))];
        };
        char lag[256];
        std::snprintf(lag, sizeof lag, "%.0f / %.0f / %.0f", quantile(0.5), quantile(0.9),
                      lags.empty() ? NAN : lags.back());
        rows.push_back({std::string("picture lag behind the clock after 2 s, ") + label +
                            ", ms: median / 90th percentile / max over frames; frames painted "
                            "of " +
                            std::to_string(static_cast<int>(f.filmFrames)) + ": " +
                            format(statOf(f.frames), "%.0f"),
                        lag, "one frame interval 40", "",
                        "< 20 (median, steady state); painted ≥ 248 of 251 at 4K"});
        if (rss) {
            rows.push_back({std::string("peak RSS MB, ") + label, format(statOf(f.oursRss), "%.0f"),
                            "bare " + format(statOf(f.bareRss), "%.0f") + "; mpv " +
                                format(statOf(f.mpvRss), "%.0f") + "; bare painting player " +
                                format(statOf(f.paintRss), "%.0f"),
                            format(ratioOf(f.oursRss, f.bareRss), "%.2f"), "≤ 1.10"});
        }
        printTable(stderr, "(so far)", rows);
    };
    cpuRows("1080p", "1080p", true);
    if (options.films.count("1080p") && !options.playOnly && !options.launchOnly) {
        rows.push_back({"event loop's longest gap during 20 Right presses 100 ms apart while "
                        "playing 1080p, ms",
                        format(statOf(measureBurst(options, options.films.at("1080p"))), "%.0f"),
                        "one frame interval 40", "", "< 50"});
        printTable(stderr, "(so far)", rows);
    }
    cpuRows("4K", "4k", false);
    cpuRows("720p VP9", "vp9", false);

    for (const std::string key : {"1080p", "4k"}) {
        if (!options.films.count(key) || options.playOnly) {
            continue;
        }
        const bool first = key == "1080p";
        const LaunchFigures f = measureLaunches(options, options.films.at(key), first);
        rows.push_back(
            {"snapshot, accept → file written, " + key + ", ms", format(statOf(f.snapshot), "%.1f"),
             "`tjbench` BGRX 4:2:0 q90, same frame: " + format(statOf(f.tjbench), "%.1f"),
             format(ratioOf(f.snapshotPerLaunch, f.tjbench), "%.2f"), "≤ 1.15"});
        if (first) {
            rows.push_back({"start → main window painted, ms", format(statOf(f.start), "%.0f"),
                            "a minimal Qt 6 window " + format(statOf(f.minimalStart), "%.0f") +
                                " (peak RSS " + format(statOf(f.minimalRss), "%.0f") + " MB)",
                            format(ratioOf(f.start, f.minimalStart), "%.2f"), "≤ 1.5"});
            rows.push_back(
                {"open → first frame painted, " + key + ", ms", format(statOf(f.open), "%.0f"),
                 "bare playbin (BGRx, fake sinks) to PAUSED " + format(statOf(f.bareOpen), "%.0f"),
                 format(ratioOf(f.open, f.bareOpen), "%.2f"), "≤ 1.10"});
            rows.push_back({"same, like with like: the bare preroll timed once GStreamer has "
                            "started and libav is loaded, as the program has by then",
                            format(statOf(f.open), "%.0f"),
                            "bare playbin, warm, to PAUSED " + format(statOf(f.warmOpen), "%.0f"),
                            format(ratioOf(f.open, f.warmOpen), "%.2f"), "(no target)"});
        }
        printTable(stderr, "(so far)", rows);
    }
    printTable(stdout, "Player figures: median (min–max) over rounds; ratio pair by pair", rows);
    if (failedRuns > 0) {
        std::fprintf(stderr, "%d runs failed\n", failedRuns);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "minimal-window") {
        return minimalWindow(argc, argv);
    }
    if (args.size() == 8 && args[0] == "make-film") {
        return makeFilm(args);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "bare-preroll") {
        return barePreroll(args[1].c_str(), args.size() == 3 && args[2] == "warm");
    }
    if (args.size() == 2 && args[0] == "bare-paint") {
        return bench::barePaint(args[1].c_str());
    }
    Options options;
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    options.self = length > 0 ? std::string(self, static_cast<size_t>(length)) : argv[0];
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--program") {
            options.program = value;
        } else if (name == "--film") {
            const size_t eq = value.find('=');
            options.films[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (name == "--rounds") {
            options.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (name == "--launches") {
            options.launches = std::max(1, std::atoi(value.c_str()));
        } else if (name == "--snapshots") {
            options.snapshots = std::max(1, std::atoi(value.c_str()));
        } else if (name == "--work") {
            options.work = value;
        } else if (name == "--play-only") {
            options.playOnly = value == "1";
        } else if (name == "--launch-only") {
            options.launchOnly = value == "1";
        }
    }
    if (options.program.empty() || options.films.empty()) {
        std::fprintf(stderr,
                     "usage: bench_player --program PATH --film NAME=PATH ... "
                     "[--rounds N] [--launches N] [--snapshots N] [--work DIR] [--play-only 1] "
                     "[--launch-only 1]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    options.mpvScript = options.work + "/mpv-drops-" + std::to_string(getpid()) + ".lua";
    QFile script(QString::fromStdString(options.mpvScript));
    if (!script.open(QIODevice::WriteOnly) || script.write(bench::kMpvDropsScript) < 0) {
        std::fprintf(stderr, "cannot write %s\n", options.mpvScript.c_str());
        return 1;
    }
    script.close();
    const int status = table(options);
    QFile::remove(QString::fromStdString(options.mpvScript));
    return status;
}
