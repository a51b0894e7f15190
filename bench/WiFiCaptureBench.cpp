// pallex-bench-wifi: the built-in Wi-Fi capture on the simulated radio under an offered load, through the
// capture helper (pallex-capture → pipe → replay → controller → pcapng) against the former in-process path
// (libpcap in this process → controller → pcapng): frames lost and CPU per frame; and the hopper's mean
// dwell. Needs root (TUN devices, a tmpfs for the output). Main thread drives the controller; the in-process
// capture runs on "bench-pcap", the radio and the helper's threads on their own.
//
//   pallex-bench-wifi [--seconds S] [--rates 10000,50000,...] [--hop-seconds S] [--helper PATH]
#include <pcap/pcap.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "app/CaptureSource.h"
#include "capture/PallexPacket.h"
#include "capturehelper/SimulatedCaptureRadio.h"
#include "platform/Log.h"
#include "platform/NamedThread.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/SimulatedRadio.h"
#include "wifi/SimulatedWiFiClient.h"

namespace pallex::bench {
namespace {

using Clock = std::chrono::steady_clock;
// The same link type goes to pcap_set_datalink, to the controller and into each packet of the
// in-process path; the three have to agree.
constexpr int kRadiotap = 127;
// Both paths capture on this channel, and the in-process path also places its busy network here,
// so the load is on the air where the capture listens.
const WiFiChannel kChannel6{6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz};

// Seconds of user + system CPU of this process and of its reaped children (the helper).
double cpuSeconds() {
    const auto seconds = [](const rusage& usage) {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    // The kernel adds a child's time here only once the child has been waited for, so a caller
    // must read this after the helper is reaped or the helper's share is absent.
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

// Fields of /proc/PID[/task/TID]/stat after the command name (which may hold spaces): state is [0].
QStringList statFields(const QString& path) {
    QFile file(path);
    // A process or thread may be gone by the time its file is opened. The empty list then makes
    // value(i) an empty string, which converts to 0 in both callers.
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = file.readAll();
    // The name may hold a ')' itself, so the last one is searched for, and +2 steps over it and
    // the space. "123 (a b) S 77 ..." gives "S" at [0] and "77" at [1].
    return QString::fromLatin1(text.mid(text.lastIndexOf(')') + 2)).split(' ');
}

QString commOf(const QString& path) {
    // The path may be a process or one of its tasks, as both directories hold a comm file. The
    // kernel ends the name with a newline, hence trimmed(), and cuts it to 15 characters, so names
    // compared with it must fit in that.
    QFile file(path + "/comm");
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
}

// CPU seconds so far of the simulated radio's generator thread in process pid: the offered load's own cost,
// the same in both paths, taken off to compare the capture paths alone.
double radioThreadSeconds(pid_t pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    double total = 0;
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString task = tasks + "/" + tid;
        if (commOf(task) != "sim-radio") continue;
        const QStringList fields = statFields(task + "/stat");
        // utime and stime are fields 14 and 15 of stat, [11] and [12] here.
        total += (fields.value(11).toDouble() + fields.value(12).toDouble()) /
                 static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// The running pallex-capture this process started.
std::optional<pid_t> helperPid() {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        // Skips the entries of /proc that are not processes, such as "self" and "meminfo".
        if (!number) continue;
        // ppid is field 4 of stat, [1] here.
        if (statFields("/proc/" + entry + "/stat").value(1).toInt() == ::getpid() &&
            commOf("/proc/" + entry) == "pallex-capture") {
            return pid;
        }
    }
    return std::nullopt;
}

// The log, watched for what the Wi-Fi source passes on from the helper: when it began capturing and the
// simulated radio's count of frames sent. Any thread.
class LogWatch {
public:
    LogWatch() {
        // The sink keeps this object's address, so the destructor takes it out again before the
        // members go away.
        setLogSinkForTesting([this](std::string_view line) { take(line); });
    }
    ~LogWatch() { setLogSinkForTesting({}); }
    // Called before each helper run; otherwise the start time left by the previous rate would end
    // the wait for "Capturing on" at once.
    void reset() {
        std::lock_guard lock(mutex_);
        capturingAt_.reset();
        sent_.reset();
    }
    std::optional<Clock::time_point> capturingAt() const {
        std::lock_guard lock(mutex_);
        return capturingAt_;
    }
    std::optional<std::uint64_t> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    void take(std::string_view line) {
        std::lock_guard lock(mutex_);
        // The time is that of the line's arrival here, so it trails the helper's real start by the
        // way through its report and the log.
        if (line.starts_with("Capturing on ")) capturingAt_ = Clock::now();
        constexpr std::string_view kReport = "pallex-capture: ";
        if (line.starts_with(kReport)) {
            // Text that is not a JSON object parses to an empty one, whose event matches nothing,
            // so such a line leaves the count alone.
            const QJsonObject report =
                QJsonDocument::fromJson(QByteArray(line.data() + kReport.size(),
                                                   static_cast<qsizetype>(line.size() - kReport.size())))
                    .object();
            if (report.value("event").toString() == "simulated-radio")
                sent_ = static_cast<std::uint64_t>(report.value("sent").toInteger());
        }
        // Lines that come with each run are kept quiet; what remains, such as an error from the
        // helper, goes to stderr and stays out of the table on stdout.
        if (!line.starts_with("Capturing on") && !line.starts_with("Started ") &&
            line.find("simulated-radio") == std::string_view::npos) {
            std::fprintf(stderr, "log: %.*s\n", static_cast<int>(line.size()), line.data());
        }
    }
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> capturingAt_;
    std::optional<std::uint64_t> sent_;
};

// Lets a run go on with nobody at the screen: a modal alert is answered at once with a default
// answer, a posted one is printed and its handler is not called, and both choosers report that
// nothing was chosen.
struct NullPresenter final : Presenter {
    AlertAnswer runModal(const Alert&) override { return {}; }
    void post(const Alert& alert, std::function<void(const AlertAnswer&)>) override {
        std::fprintf(stderr, "alert: %s %s\n", qPrintable(alert.messageText),
                     qPrintable(alert.informativeText));
    }
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }
};

// One run's result. In the in-process path the capture thread fills sent, the kernel and interface
// drops and seconds; runInProcessPath() adds the rest after the join. cpu spans the whole run with
// setup and finalizing, while seconds spans only the capture, so cpu / seconds is not a load
// figure.
struct Figures {
    std::uint64_t sent = 0;
    std::uint64_t written = 0;
    std::uint64_t kernelDropped = 0;
    std::uint64_t interfaceDropped = 0;
    std::uint64_t queueDropped = 0;
    double seconds = 0;   // from the first frame the capture could take to its stop
    double cpu = 0;       // seconds, this process and the helper
    double radioCpu = 0;  // seconds of that in the simulated radio's generator
};

// The Wi-Fi capture as this process ran it before the helper: the simulated radio opened with libpcap here,
// frames handed to the controller from the libpcap callback on "bench-pcap".
class InProcessCapture final : public CaptureSource {
public:
    // The controller, the radio and the pcap handle are borrowed and must outlive the thread; the
    // handle is closed by the caller.
    InProcessCapture(AppDelegate& controller, SimulatedRadio& radio, pcap_t* pcap)
        : controller_(controller), radio_(radio), pcap_(pcap), name_(radio.interfaceName().c_str()) {}
    ~InProcessCapture() override { join(); }

    void start() {
        thread_ = std::make_unique<NamedThread>("bench-pcap", [this](const std::stop_token&) { run(); });
    }
    // Main thread (from endCapture): the radio goes quiet first, so every frame it sent is either read by
    // the drain after the loop or counted as dropped.
    void stopCapture() override {
        // After the radio is quiet, the flag has to be set before the break: if run() still reads
        // the flag as false, the break comes later and is bound to meet pcap_loop(). In the other
        // order the first pcap_dispatch() could use up the break and the loop would then run on.
        radio_.tune(std::nullopt);
        stopRequested_ = true;
        pcap_breakloop(pcap_);
    }
    void join() {
        // There is no thread if start() was never reached. Otherwise this waits for run() to
        // return, which needs a stopCapture() first, as the loop has no frame limit.
        if (thread_) thread_->join();
    }
    // Valid only after join(): the capture thread writes the fields without a lock.
    Figures figures() const { return figures_; }

private:
    // libpcap takes a plain function pointer, so the object travels through the user argument.
    // Runs on "bench-pcap", from the loop and from the drain after it.
    static void onFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
        auto* self = reinterpret_cast<InProcessCapture*>(user);
        self->controller_.enqueuePacket(
            PallexPacket::initWithPcapHeader(*header, bytes, self->name_, kRadiotap));
    }

    void run() {
        controller_.createCaptureWithDataLinkType(kRadiotap);
        // Throws away frames that were buffered before the baselines below are taken; they would
        // otherwise be written without being counted as sent.
        pcap_dispatch(
            pcap_, -1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr);
        // Both the drop counters and the radio's count run from before this point, so the figures
        // are differences from these readings.
        pcap_stat before{};
        pcap_stats(pcap_, &before);
        const std::uint64_t sentBefore = radio_.framesWritten();
        const Clock::time_point start = Clock::now();
        // The stop may have come while the frames above were being discarded, and its break may
        // have been spent there; the flag keeps the loop from starting in that case.
        if (!stopRequested_)
            pcap_loop(pcap_, -1, &InProcessCapture::onFrame, reinterpret_cast<u_char*>(this));
        // Read before the drain, so that emptying the buffer does not lengthen the capture and
        // lower the written/s figure.
        figures_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures_.sent = radio_.framesWritten() - sentBefore;
        char errors[PCAP_ERRBUF_SIZE];
        // With a blocking handle the drain could wait for frames that no longer come;
        // non-blocking, pcap_dispatch() returns 0 once the buffer is empty, which ends the loop
        // below, as does an error.
        pcap_setnonblock(pcap_, 1, errors);
        while (pcap_dispatch(pcap_, -1, &InProcessCapture::onFrame, reinterpret_cast<u_char*>(this)) > 0) {
        }
        pcap_stat after{};
        pcap_stats(pcap_, &after);
        // The counters are 32 bits wide and may wrap; unsigned subtraction still gives the
        // distance. From 0xFFFFFFF0 to 0x10 is 0x20, or 32 drops.
        figures_.kernelDropped = (after.ps_drop - before.ps_drop) & 0xFFFFFFFFu;
        figures_.interfaceDropped = (after.ps_ifdrop - before.ps_ifdrop) & 0xFFFFFFFFu;
        // Comes last: the drain has handed over the remaining frames and figures_ is complete.
        controller_.finalizeCapture();
    }

    AppDelegate& controller_;
    SimulatedRadio& radio_;
    pcap_t* pcap_;
    const pallex::InterfaceName name_;
    // Set on the main thread and read on "bench-pcap".
    std::atomic<bool> stopRequested_{false};
    Figures figures_;  // "bench-pcap" until joined
    std::unique_ptr<NamedThread> thread_;
};

QString tunName(const char* kind, int serial) {
    // Linux allows 15 characters in an interface name, which is why the pid is cut to five digits:
    // pid 1234567, kind "h" and serial 1 give "pbh34567x1". The kind and serial keep the devices
    // of one process apart.
    return QStringLiteral("pb%1%2x%3").arg(QLatin1String(kind)).arg(::getpid() % 100000).arg(serial);
}

void removeCaptures(const QString& dir) {
    for (const QString& name : QDir(dir).entryList(QDir::Files)) QFile::remove(QDir(dir).filePath(name));
}

bool waitForEnd(QSignalSpy& ended) {
    // Runs the event loop while waiting, for at most 60 seconds. The spy is created before the
    // capture starts, so a signal that arrived before this call counts too.
    return QTest::qWaitFor([&] { return ended.count() > 0; }, 60000);
}

// Runs one capture through the helper process and gathers its figures from three places: the log
// (start and frames sent), the controller (written and dropped) and the kernel's CPU accounting.
// Any step that fails or times out gives nullopt, which run() reports as a failed path.
std::optional<Figures> runHelperPath(Preferences& preferences, Presenter& presenter, CaptureDisplay& display,
                                     LogWatch& log, const QString& helper, int rate, double seconds,
                                     int serial) {
    SimulatedRadioConfig config;
    config.interfaceName = tunName("h", serial);
    config.associatedAccessPoint = std::nullopt;
    auto client = makeSimulatedWiFiClient(config);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return std::nullopt;
    }
    AppDelegate controller(preferences, presenter, display);
    controller.setWiFiInterface((*client)->interface());
    controller.setCaptureHelperPath(helper);
    controller.setExtraCaptureHelperArgumentsForTesting(
        {QStringLiteral("--simulate-load"), QString::number(rate)});
    log.reset();

    QSignalSpy ended(&controller, &AppDelegate::captureEnded);
    // A difference is needed because the CPU of helpers reaped at earlier rates stays in the
    // total. Taken before the start, so launching the helper is part of the cost.
    const double cpuBefore = cpuSeconds();
    controller.checkModifiers(false, false);
    controller.onCaptureOther(kChannel6);
    if (!controller.started()) return std::nullopt;
    // The run is S seconds of capturing: the helper first creates the radio and tunes.
    if (!QTest::qWaitFor([&] { return log.capturingAt().has_value(); }, 10000)) return std::nullopt;
    QTest::qWait(static_cast<int>(seconds * 1000));
    // Has to precede endCapture(): the generator's entry in /proc disappears with the helper. If
    // no helper is found, 0 is taken off and the -radio column equals us/frame.
    const std::optional<pid_t> pid = helperPid();
    const double radioCpu = pid ? radioThreadSeconds(*pid) : 0.0;
    // Noted before the stop is asked for, so finalizing the file is not counted as capturing time.
    const Clock::time_point stoppedAt = Clock::now();
    controller.endCapture();
    if (!waitForEnd(ended)) return std::nullopt;
    controller.waitForWiFiCaptureThread();  // the helper has been reaped: its CPU is in RUSAGE_CHILDREN

    Figures figures;
    figures.cpu = cpuSeconds() - cpuBefore;
    figures.radioCpu = radioCpu;
    figures.seconds = std::chrono::duration<double>(stoppedAt - *log.capturingAt()).count();
    // Without a report from the simulated radio the table shows 0 sent.
    figures.sent = log.sent().value_or(0);
    figures.written = controller.totalFrames();
    const WiFiCaptureSource::Statistics stats = controller.lastCaptureStatistics();
    figures.kernelDropped = stats.dropped;
    figures.interfaceDropped = stats.droppedByInterface;
    figures.queueDropped = controller.droppedFrames();
    return figures;
}

// The counterpart of runHelperPath() with the radio, libpcap and controller all in this process.
// The radio is created first, then the handle on its interface is configured and activated, the
// radio tuned and the capture thread run for the given time; teardown goes the opposite way. Gives
// nullopt if a step fails.
std::optional<Figures> runInProcessPath(Preferences& preferences, Presenter& presenter,
                                        CaptureDisplay& display, int rate, double seconds, int serial) {
    AppDelegate controller(preferences, presenter, display);
    // Taken before the radio is created, so its setup counts here as it does inside the helper.
    const double cpuBefore = cpuSeconds();
    std::vector<SimulatedAccessPoint> accessPoints = defaultSimulatedAccessPoints();
    accessPoints.push_back(capturehelper::SimulatedCaptureRadio::busyNetwork(kChannel6, rate));
    Result<std::unique_ptr<SimulatedRadio>> radio =
        SimulatedRadio::create(tunName("i", serial).toStdString(), std::move(accessPoints));
    if (!radio) {
        std::fprintf(stderr, "%s\n", radio.error().message.c_str());
        return std::nullopt;
    }
    // Opened as the in-process capture did.
    char errors[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_create((*radio)->interfaceName().c_str(), errors);
    if (pcap == nullptr) {
        std::fprintf(stderr, "pcap_create: %s\n", errors);
        return std::nullopt;
    }
    // These settings take effect only between pcap_create() and pcap_activate(). The snapshot
    // length keeps frames of up to 65535 bytes whole, immediate mode delivers frames as they
    // arrive instead of in timed batches, and the kernel buffer is 32 MiB.
    pcap_set_snaplen(pcap, 65535);
    pcap_set_timeout(pcap, 100);
    pcap_set_immediate_mode(pcap, 1);
    pcap_set_buffer_size(pcap, 32 * 1024 * 1024);
    // A positive result of pcap_activate() is a warning and is accepted; only negative ones are
    // errors. The link type can be chosen only on an activated handle.
    if (pcap_activate(pcap) < 0 || pcap_set_datalink(pcap, kRadiotap) != 0) {
        // The message lives in the handle, so it is printed before the close.
        std::fprintf(stderr, "libpcap: %s\n", pcap_geterr(pcap));
        pcap_close(pcap);
        return std::nullopt;
    }
    (*radio)->tune(kChannel6);

    std::optional<Figures> figures;
    double radioCpu = 0;
    {
        // The inner scope ends the source, and with it the capture thread, before the handle and
        // the radio it uses are released below.
        InProcessCapture source(controller, **radio, pcap);
        QSignalSpy ended(&controller, &AppDelegate::captureEnded);
        controller.checkModifiers(false, false);
        if (controller.prepareCapture()) {
            controller.resetCaptureFlags();
            // Set before the thread starts, so that endCapture() has a source to stop.
            controller.setCaptureSource(&source);
            source.start();
            QTest::qWait(static_cast<int>(seconds * 1000));
            // Read at the same point as in the helper path, just before the stop, so both paths
            // take off the generator's cost over a like span.
            radioCpu = radioThreadSeconds(::getpid());
            controller.endCapture();
            const bool done = waitForEnd(ended);
            // Also done when the wait timed out, and before figures() is read, since the thread
            // writes them.
            source.join();
            if (done) figures = source.figures();
        }
    }
    pcap_close(pcap);
    radio->reset();
    if (!figures) return std::nullopt;
    // The radio is gone by now, but the time of ended threads stays in the process total, so
    // nothing is lost by reading it this late.
    figures->cpu = cpuSeconds() - cpuBefore;
    figures->radioCpu = radioCpu;
    figures->written = controller.totalFrames();
    figures->queueDropped = controller.droppedFrames();
    return figures;
}

double perFrameUs(double cpu, const Figures& f) {
    // 1.5 CPU seconds over 300000 written frames are 5 us each. The minimum of 1 avoids a division
    // by zero when nothing was written.
    return cpu / static_cast<double>(std::max<std::uint64_t>(1, f.written)) * 1e6;
}

void print(const char* path, int rate, const Figures& f) {
    // Column widths and order repeat those of the heading printed in run(); change both together.
    std::printf("%-10s %8d %10llu %10llu %8llu %8llu %8llu %10.0f %7.2f %9.3f %9.3f\n", path, rate,
                static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.written),
                static_cast<unsigned long long>(f.kernelDropped),
                static_cast<unsigned long long>(f.interfaceDropped),
                static_cast<unsigned long long>(f.queueDropped), static_cast<double>(f.written) / f.seconds,
                f.cpu, perFrameUs(f.cpu, f), perFrameUs(f.cpu - f.radioCpu, f));
}

// A hopping capture straight through the helper, its final stats read from its reports.
bool runHopper(const QString& helper, const QString& outDir, double seconds, int dwellMs) {
    QProcess process;
    // The helper writes its capture to stdout and its reports to stderr; the redirection keeps the
    // capture out of this program's own table.
    process.setStandardOutputFile(QDir(outDir).filePath("hop.pcapng"));
    process.start(helper, {"capture", "--interface", tunName("d", 0), "--hop", "1/1/1,6/1/1,11/1/1",
                           "--dwell", QString::number(dwellMs), "--simulate"});
    if (!process.waitForStarted(5000)) return false;
    QTest::qWait(static_cast<int>(seconds * 1000));
    // Asks for an orderly end, because the final figures are reported only then; the kill below is
    // for a helper that has not ended after 10 seconds.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        return false;
    }
    QJsonObject final;
    // Reports are one JSON object per line. Other lines parse to an empty object and are passed
    // over; if several are marked final, the last one counts.
    for (const QByteArray& line : process.readAllStandardError().split('\n')) {
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        if (report.value("event").toString() == "stats" && report.value("final").toBool()) final = report;
    }
    if (final.isEmpty() || !final.contains("hops")) {
        std::fprintf(stderr, "the helper gave no final hop figures\n");
        return false;
    }
    const double meanUs = final.value("dwell-mean-us").toDouble();
    // A mean of 100250 us at a dwell of 100 ms prints as 100.250 ms with a deviation of +0.250 ms.
    std::printf(
        "\nHopper: %lld hops over 3 channels at %d ms dwell in %.0f s: mean interval %.3f ms, "
        "deviation %+.3f ms\n",
        static_cast<long long>(final.value("hops").toInteger()), dwellMs, seconds, meanUs / 1000.0,
        meanUs / 1000.0 - dwellMs);
    return process.exitCode() == 0;
}

// Checks the arguments and the user before touching the system, then measures each rate on both
// paths and last the hopper. Returns 2 for bad usage or a missing privilege, 1 if the tmpfs or any
// measurement failed, else 0.
int run() {
    double seconds = 3;
    double hopSeconds = 20;
    QList<int> rates = {10000, 50000, 100000, 200000};
    QString helper = QStringLiteral(PALLEX_CAPTURE_PATH);
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        // An option given last without its value falls through to the usage text.
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--seconds" && hasValue) {
            seconds = args[++i].toDouble();
        } else if (args[i] == "--hop-seconds" && hasValue) {
            hopSeconds = args[++i].toDouble();
        } else if (args[i] == "--rates" && hasValue) {
            rates.clear();
            // An entry that is not a whole number, such as "10k", becomes 0 and is refused by the
            // range check below.
            for (const QString& r : args[++i].split(',')) rates << r.toInt();
        } else if (args[i] == "--helper" && hasValue) {
            helper = args[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: pallex-bench-wifi [--seconds S] [--rates R,...] [--hop-seconds S] [--helper PATH]\n");
            return 2;
        }
    }
    for (const int rate : rates) {
        if (rate < 1 || rate > 1000000) {
            std::fprintf(stderr, "a rate is 1 to 1000000 frames per second\n");
            return 2;
        }
    }
    if (seconds <= 0 || hopSeconds < 0) {
        std::fprintf(stderr, "--seconds must be positive, --hop-seconds 0 or more\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "pallex-bench-wifi needs root (TUN devices, libpcap, a tmpfs)\n");
        return 2;
    }

    // The files go to memory: the benchmark measures capturing, not the disk.
    QTemporaryDir temporary;
    const QString outDir = temporary.path();
    // Mounted over the temporary directory. Its 1 GB limit is why the captures are removed after
    // each run.
    if (::mount("pallex-bench", outDir.toLocal8Bit().constData(), "tmpfs", 0, "size=1g") != 0) {
        std::perror("mounting a tmpfs");
        return 1;
    }
    // Declared after the temporary directory and so destroyed before it, on every return below:
    // the directory can't be removed while something is mounted on it. MNT_DETACH lets the unmount
    // succeed even if a file there is still open.
    struct Unmount {
        QString dir;
        ~Unmount() { ::umount2(dir.toLocal8Bit().constData(), MNT_DETACH); }
    } unmount{outDir};

    Preferences& preferences = Preferences::standard();
    preferences.registerDefaults(MachineDefaults{outDir, std::nullopt, false});
    // The captures must land in the directory that removeCaptures() empties.
    preferences.setOverride(PreferenceKey::CaptureFilesLocation, outDir);
    preferences.setOverride(PreferenceKey::ShowDisconnectAlert, false);
    preferences.setOverride(PreferenceKey::FirstTimeCapture, false);
    preferences.setOverride(PreferenceKey::ShowCaptureCompleteNotification, false);
    NullPresenter presenter;
    CaptureDisplay display;
    LogWatch log;

    std::printf(
        "Wi-Fi capture of a busy network on channel 6 (200-byte QoS data frames), %.1f s per rate, "
        "files on a tmpfs.\nCPU: this process and the helper (getrusage), whole run; -radio: less the "
        "simulated "
        "radio's generator thread, which both paths pay alike.\n",
        seconds);
    std::printf("%-10s %8s %10s %10s %8s %8s %8s %10s %7s %9s %9s\n", "path", "offered", "sent", "written",
                "kdrop", "ifdrop", "qdrop", "written/s", "cpu s", "us/frame", "-radio");
    int serial = 0;
    bool failed = false;
    for (const int rate : rates) {
        // The paths run one after the other, never together, so neither takes CPU from the other.
        // Each gets a new serial and with it a device name not used before.
        const std::optional<Figures> viaHelper =
            runHelperPath(preferences, presenter, display, log, helper, rate, seconds, ++serial);
        removeCaptures(outDir);
        const std::optional<Figures> inProcess =
            runInProcessPath(preferences, presenter, display, rate, seconds, ++serial);
        removeCaptures(outDir);
        // A failed path leaves a ratio without meaning, so the rate gets no rows, but the
        // remaining rates still run. If both failed, the message names the helper.
        if (!viaHelper || !inProcess) {
            std::fprintf(stderr, "the %s path failed at %d frames/s\n", viaHelper ? "in-process" : "helper",
                         rate);
            failed = true;
            continue;
        }
        print("helper", rate, *viaHelper);
        print("in-process", rate, *inProcess);
        // Above 1 the helper path costs more: 6.0 against 5.0 us per frame gives 1.20.
        std::printf("%-10s %8d CPU per frame helper/in-process: %.2f (without the radio's generator: %.2f)\n",
                    "ratio", rate,
                    perFrameUs(viaHelper->cpu, *viaHelper) / perFrameUs(inProcess->cpu, *inProcess),
                    perFrameUs(viaHelper->cpu - viaHelper->radioCpu, *viaHelper) /
                        perFrameUs(inProcess->cpu - inProcess->radioCpu, *inProcess));
        // Shows each rate as it completes even when stdout is a pipe or file, which is otherwise
        // buffered in full.
        std::fflush(stdout);
    }

    // --hop-seconds 0 leaves the hopper out. The dwell is 100 ms per channel.
    if (hopSeconds > 0 && !runHopper(helper, outDir, hopSeconds, 100)) failed = true;
    removeCaptures(outDir);
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace pallex::bench

int main(int argc, char** argv) {
    // Must exist before run(), which reads the arguments from it and waits in its event loop.
    QCoreApplication app(argc, argv);
    return pallex::bench::run();
}
