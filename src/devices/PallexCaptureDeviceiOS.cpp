// The phone trace's driver: rvictl and tcpdump run, and the trace is read, on the device's thread "pallex-ios";
// start and stop on the main thread (see the header).
#include "devices/PallexCaptureDeviceiOS.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "capture/LinkType.h"
#include "capture/PcapFileReader.h"
#include "capture/PcapngStreamReader.h"
#include "devices/CaptureDeviceError.h"
#include "devices/DeviceEventRelay.h"
#include "devices/PcapdServiceReader.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/ProcessPipe.h"
#include "platform/SpawnedProcess.h"

namespace pallex {
namespace {

// Candidates are tried in order, so the earlier path wins when several exist. A directory of that
// name does not count, and the empty string returned when nothing matches is what callers test
// with isEmpty.
QString firstFile(std::initializer_list<const char*> candidates) {
    for (const char* candidate : candidates) {
        const QString file = QString::fromLatin1(candidate);
        if (QFileInfo(file).isFile()) return file;
    }
    return {};
}

QString configuredOr(const Preferences& preferences, const char* key, std::initializer_list<const char*> standard) {
    const QString chosen = preferences.stringForKey(QString::fromLatin1(key));
    // A configured path that is not a file yields the empty string instead of falling back to the
    // standard places, so a wrong setting shows up as a missing tool and no other copy is run in
    // its place.
    if (!chosen.isEmpty()) return QFileInfo(chosen).isFile() ? chosen : QString();
    return firstFile(standard);
}

// Reads until count bytes have arrived or the stream ends; how many arrived, or an errno.
Result<std::size_t> readFully(int fd, std::uint8_t* destination, std::size_t count) {
    // One read on a stream may return less than was asked for, so the loop adds up the pieces. An
    // early end is not an error here: callers compare the returned count with what they need.
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, destination + got, count - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is copied first because building the message string may allocate and change
            // it.
            const int error = errno;
            return Error{error, std::string("reading the trace failed: ") + std::strerror(error)};
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The four bytes 0A 0D 0D 0A read the same in either byte order, so the value can be compared
// without knowing which order the writer used.
constexpr std::uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
constexpr std::size_t kPcapFileHeaderLength = 24;

}  // namespace

PallexCaptureDeviceiOS::PallexCaptureDeviceiOS(QString name, QString path, Preferences& preferences)
    : PallexCaptureDevice(std::move(name), std::move(path)), preferences_(preferences) {}

// The stop comes first because it ends the read the thread may be blocked in. Both workers are
// then dropped by hand, since their handlers use this object: failureMutex_ and failureReason_ are
// declared after serviceReader_, and implicit destruction would take them away first.
PallexCaptureDeviceiOS::~PallexCaptureDeviceiOS() {
    stopCapture();
    thread_.reset();
    serviceReader_.reset();
}

QString PallexCaptureDeviceiOS::rvictlPath(const Preferences& preferences) {
    return configuredOr(preferences, PreferenceKey::RvictlPath, {"/usr/local/bin/rvictl", "/usr/bin/rvictl"});
}

QString PallexCaptureDeviceiOS::tcpdumpPath(const Preferences& preferences) {
    return configuredOr(preferences, PreferenceKey::TcpdumpPath, {"/usr/bin/tcpdump", "/usr/sbin/tcpdump"});
}

// This looks for rvictl alone. A missing tcpdump is noticed later, in run(), which then ends the
// run with an open failure.
bool PallexCaptureDeviceiOS::canCaptureUsingRVI(const Preferences& preferences) {
    return !rvictlPath(preferences).isEmpty();
}

bool PallexCaptureDeviceiOS::canCaptureUsingPacketCaptureService() {
    return PcapdServiceReader::usbmuxdIsReachable();
}

bool PallexCaptureDeviceiOS::canCapture(const Preferences& preferences) {
    return canCaptureUsingRVI(preferences) || canCaptureUsingPacketCaptureService();
}

QString PallexCaptureDeviceiOS::failureReason() const {
    std::lock_guard lock(failureMutex_);
    return failureReason_;
}

void PallexCaptureDeviceiOS::setFailureReason(const std::string& reason) {
    std::lock_guard lock(failureMutex_);
    failureReason_ = QString::fromStdString(reason);
}

std::optional<QString> PallexCaptureDeviceiOS::interfaceNameInOutput(const QString& output, const QString& unit) {
    // Every string contains the empty string, so without this check an empty unit would match the
    // first line and return some other unit's interface.
    if (unit.isEmpty()) return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("rvi[0-9]+"));
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (!line.contains(unit)) continue;
        // A line may name the interface the unit had and the one it has now: the last is the current one.
        std::optional<QString> last;
        for (QRegularExpressionMatchIterator it = pattern.globalMatch(line); it.hasNext();) {
            last = it.next().captured(0);
        }
        // The first line that mentions the unit decides, even when it names no interface; later
        // lines are not consulted. For unit "abc", the line "abc rvi0 rvi3" gives "rvi3".
        return last;
    }
    return std::nullopt;
}

// Blocks until rvictl has closed its output and exited. Every early return hands back the default
// ToolOutput, status -1 with empty output, so callers handle a tool that could not start just like
// one that failed.
PallexCaptureDeviceiOS::ToolOutput PallexCaptureDeviceiOS::runRvictl(const QStringList& arguments) const {
    const QString rvictl = rvictlPath(preferences_);
    if (rvictl.isEmpty()) return {};
    Result<ProcessPipe> pipe = ProcessPipe::create();
    const UniqueFd nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!pipe || !nullDevice.valid()) return {};
    SpawnedProcess::Launch launch;
    launch.program = rvictl.toStdString();
    for (const QString& argument : arguments) launch.arguments.push_back(argument.toStdString());
    launch.standardInput = nullDevice.get();
    launch.standardOutput = pipe->writeEnd();
    launch.standardError = nullDevice.get();
    Result<std::unique_ptr<SpawnedProcess>> spawned = SpawnedProcess::spawn(launch);
    pipe->closeWriteEnd();
    if (!spawned) {
        logFormat("%s: %s", qPrintable(name()), spawned.error().message.c_str());
        return {};
    }
    // The output is drained before the tool is reaped. Waiting for the exit first could hang,
    // because a tool that fills the pipe blocks until somebody reads it.
    QByteArray output;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(pipe->readEnd(), buffer.data(), buffer.size());
        if (n > 0) {
            output.append(buffer.data(), n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    const ProcessTermination end = (*spawned)->reap();
    return {end.signaled ? -1 : end.status, QString::fromUtf8(output)};
}

std::optional<QString> PallexCaptureDeviceiOS::interfaceNameForUUID(const QString& unit) const {
    // The status is not looked at: a listing that failed without output names no interface, and
    // run() then goes on to create one.
    const ToolOutput listed = runRvictl({QStringLiteral("-l")});
    return interfaceNameInOutput(listed.output, unit);
}

std::optional<QString> PallexCaptureDeviceiOS::startRVIWithUUID(const QString& unit) const {
    const ToolOutput started = runRvictl({QStringLiteral("-s"), unit});
    if (started.status != 0) {
        logFormat("%s: rvictl -s %s failed (status %d)", qPrintable(name()), qPrintable(unit), started.status);
        return std::nullopt;
    }
    return interfaceNameInOutput(started.output, unit);
}

bool PallexCaptureDeviceiOS::stopRVIWithUUID(const QString& unit) const {
    const ToolOutput stopped = runRvictl({QStringLiteral("-x"), unit});
    if (stopped.status != 0) {
        logFormat("%s: rvictl -x %s failed (status %d)", qPrintable(name()), qPrintable(unit), stopped.status);
    }
    return stopped.status == 0;
}

// The previous run's workers must be gone before beginRun and before capturing_ becomes true
// again. Otherwise the old thread could find the flag set, take its own expected end for a
// failure, and report it into the new run.
void PallexCaptureDeviceiOS::startCapture() {
    stopCapture();
    thread_.reset();
    serviceReader_.reset();
    events().beginRun();
    setFailureReason({});
    // Set before the thread exists, because run() reads false as a stop request and shuts its
    // stream down at once.
    capturing_ = true;
    // rvictl where it exists; the phone's own packet-capture service otherwise.
    if (!canCaptureUsingRVI(preferences_)) return startServiceReader();
    thread_ = std::make_unique<NamedThread>("pallex-ios", [this](std::stop_token) { run(); });
}

void PallexCaptureDeviceiOS::startServiceReader() {
    PcapdServiceReader::Handlers handlers;
    handlers.opened = [this] { events().deviceDidStart(); };
    // Interned once per change of interface: a trace holds long runs on one interface.
    handlers.frame = [this, last = std::string(),
                      interned = InterfaceName()](const PcapdPacket& packet) mutable {
        // The empty test covers the first packet: if its interface name is empty it equals the
        // initial last, yet interned has not been set from a packet. For names a, a, b the
        // interning happens at the first and third packets.
        if (interned.empty() || packet.interfaceName != last) {
            last = packet.interfaceName;
            interned = InterfaceName(last);
        }
        // The service hands over whole frames as far as this code knows, so one length serves as
        // both the captured and the original length.
        const auto length = static_cast<std::uint32_t>(packet.frame.size());
        const PacketHeader header{packet.seconds, packet.microseconds, length, length};
        events().didCapturePacket(PallexPacket::initWithHeader(header, packet.frame.data(), interned,
                                                               static_cast<std::int32_t>(kDataLinkType),
                                                               PallexPacket::now()));
    };
    handlers.failed = [this](const Error& error) {
        capturing_ = false;
        logFormat("%s: %s", qPrintable(name()), error.message.c_str());
        // Stored before the event goes out, so that whoever reacts to the error can already read
        // failureReason().
        setFailureReason(error.message);
        events().didTerminateWithError(error.code);
    };
    handlers.stopped = [this] { events().deviceDidStop(); };
    serviceReader_ = std::make_unique<PcapdServiceReader>(path().toStdString(), std::move(handlers));
}

void PallexCaptureDeviceiOS::stopCapture() {
    if (serviceReader_) serviceReader_->stop();
    // The flag is cleared before the lock is taken, and run() stores stream_ and then tests the
    // flag under the same lock. Whichever side gets the lock second therefore sees the other's
    // work: either the stream is valid here, or run() finds the flag cleared and does the shutdown
    // itself.
    capturing_ = false;
    std::lock_guard lock(mutex_);
    // Wakes a read in progress (it returns the end of the stream) and makes every later read end at once.
    if (stream_.valid()) ::shutdown(stream_.get(), SHUT_RD);
}

// Finds or creates the interface, starts tcpdump on it, reads until the trace ends, then undoes
// these steps in reverse. All of it blocks, which is why it has a thread of its own.
void PallexCaptureDeviceiOS::run() {
    std::optional<QString> interface = interfaceNameForUUID(path());
    bool created = false;
    if (!interface) {
        interface = startRVIWithUUID(path());
        // Only an interface made by this run is marked, so one that was already listed survives
        // the capture.
        created = interface.has_value();
    }
    const QString tcpdump = tcpdumpPath(preferences_);
    // Every return below has to call this first, or the interface created above would stay behind
    // after the run.
    const auto removeCreated = [&] {
        if (created) stopRVIWithUUID(path());
    };
    if (!interface || tcpdump.isEmpty()) {
        logFormat("%s: %s", qPrintable(name()),
                  interface ? "tcpdump is not installed" : "no remote virtual interface for the unit");
        removeCreated();
        events().didTerminateWithError(PallexCaptureDeviceErrorOpenFailed);
        return;
    }

    int ends[2];
    const UniqueFd nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // shutdown works on sockets and fails on pipes, so tcpdump gets one half of a socket pair as
    // its output. The close-on-exec flag keeps the descriptors out of other programs started
    // meanwhile.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 || !nullDevice.valid()) {
        logFormat("%s: cannot make tcpdump's output: %s", qPrintable(name()), std::strerror(errno));
        removeCreated();
        events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
        return;
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    SpawnedProcess::Launch launch;
    launch.program = tcpdump.toStdString();
    // "-n" turns name lookups off, "--immediate-mode" has packets delivered as they arrive instead
    // of collecting in a capture buffer, and "-w -" writes the raw trace to standard output.
    launch.arguments = {"-i", interface->toStdString(), "-n", "--immediate-mode", "-w", "-"};
    launch.standardInput = nullDevice.get();
    launch.standardOutput = theirs.get();
    launch.standardError = nullDevice.get();
    Result<std::unique_ptr<SpawnedProcess>> spawned = SpawnedProcess::spawn(launch);
    theirs.reset();  // tcpdump holds the only writing end: its exit ends the stream
    if (!spawned) {
        logFormat("%s: %s", qPrintable(name()), spawned.error().message.c_str());
        removeCreated();
        events().didTerminateWithError(PallexCaptureDeviceErrorOpenFailed);
        return;
    }
    tcpdump_ = std::move(*spawned);
    // The number is taken before ours is moved from. readTrace can use it without the lock because
    // this thread alone closes stream_, after the reading is over.
    const int stream = ours.get();
    {
        std::lock_guard lock(mutex_);
        stream_ = std::move(ours);
        // No separate exit is needed here: readTrace meets the end of the stream at once, stays
        // silent because the flag is cleared, and the normal cleanup below follows.
        if (!capturing_) ::shutdown(stream, SHUT_RD);  // stopped while the tools were starting
    }
    logFormat("%s: tracing %s with %s (pid %d)", qPrintable(name()), qPrintable(*interface), launch.program.c_str(),
              static_cast<int>(tcpdump_->pid()));

    readTrace(stream, interface->toStdString());

    // tcpdump is ended before the interface it listens on is removed.
    endTool();
    {
        // The lock keeps stopCapture from shutting down a descriptor number that has just been
        // closed and may already belong to something else.
        std::lock_guard lock(mutex_);
        stream_.reset();
    }
    removeCreated();
    // After a failure the relay has closed the run already and keeps this from ending it twice.
    events().deviceDidStop();
}

void PallexCaptureDeviceiOS::readTrace(int stream, const std::string& interfaceName) {
    const auto fail = [this](const std::string& why) {
        // The exchange also clears the flag, so a failure is reported once per run. An end that
        // nobody asked for counts as a failure too, even if tcpdump exited normally.
        if (!capturing_.exchange(false)) return;  // stopped: the end of the stream is expected
        logFormat("%s: %s", qPrintable(name()), why.c_str());
        events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
    };
    // tcpdump writes pcapng where it can (macOS) and classic pcap elsewhere: the first bytes tell which.
    std::vector<std::uint8_t> prefix(kPcapFileHeaderLength);
    // Four bytes are enough to tell the formats apart, and asking for more could block on a pcapng
    // trace before its start has been reported.
    Result<std::size_t> got = readFully(stream, prefix.data(), 4);
    if (!got || *got < 4) return fail(got ? "tcpdump wrote no trace" : got.error().message);
    std::uint32_t magic = 0;
    std::memcpy(&magic, prefix.data(), sizeof magic);

    if (magic == kPcapngSectionHeader) {
        // The stream begins with a section header: the trace is open, whether or not the phone says anything.
        events().deviceDidStart();
        // Bytes taken from a socket cannot be read again, so the reader is given exactly those
        // already consumed.
        prefix.resize(4);
        PcapngStreamReader reader(stream, prefix);
        Result<std::optional<PcapngStreamReader::Packet>> next = reader.nextPacket();
        if (!next) return fail("tcpdump's trace is not readable: " + next.error().message);
        if (!*next) return fail("tcpdump ended its trace");
        std::vector<InterfaceName> names;
        std::vector<std::int32_t> dlts;
        std::uint64_t interfacesVersion = 0;
        for (;;) {
            const PcapngStreamReader::Packet& packet = **next;
            // Interface blocks may appear in the middle of a pcapng trace. The tables are rebuilt
            // when the version changes and reused otherwise, which spares interning a name for
            // each packet.
            if (interfacesVersion != reader.interfacesVersion()) {
                interfacesVersion = reader.interfacesVersion();
                names.clear();
                dlts.clear();
                for (std::size_t i = 0; i < reader.interfaceCount(); ++i) {
                    const std::string named = reader.interfaceName(i);
                    // An interface block without a name: the interface the trace was taken on.
                    names.emplace_back(named.empty() ? interfaceName : named);
                    dlts.push_back(static_cast<std::int32_t>(
                        dltForLinkType(static_cast<std::uint32_t>(reader.linkType(i)))));
                }
            }
            // A packet that refers to an interface not in the tables is skipped, and the trace
            // goes on.
            if (packet.interfaceIndex < names.size()) {
                // The header counts microseconds, so the division drops the rest: 123456789 ns
                // becomes 123456.
                const PacketHeader header{packet.seconds, static_cast<std::int32_t>(packet.nanoseconds / 1000),
                                          packet.capturedLength, packet.originalLength};
                events().didCapturePacket(PallexPacket::initWithHeader(header, packet.data.data(),
                                                                       names[packet.interfaceIndex],
                                                                       dlts[packet.interfaceIndex], PallexPacket::now()));
            }
            // packet refers into next, so the following read must wait until the packet has been
            // handed on.
            next = reader.nextPacket();
            if (!next) return fail("tcpdump's trace broke off: " + next.error().message);
            if (!*next) return fail("tcpdump ended its trace");
        }
    }

    // With the four bytes already read, these 20 complete the 24-byte classic header, whose last
    // four bytes, from offset 20, hold the link type.
    Result<std::size_t> rest = readFully(stream, prefix.data() + 4, kPcapFileHeaderLength - 4);
    if (!rest || *rest < kPcapFileHeaderLength - 4) return fail("tcpdump wrote no trace");
    std::uint32_t linkType = 0;
    std::memcpy(&linkType, prefix.data() + 20, sizeof linkType);
    PcapFileReader reader(stream, prefix);
    Result<bool> opened = reader.open();
    if (!opened || !*opened) {
        return fail(opened ? "tcpdump's output is not a trace" : "tcpdump's trace is not readable: " + opened.error().message);
    }
    events().deviceDidStart();
    // The link type sits in the low 26 bits; the upper six can carry other details, such as the
    // length of a frame check sequence. 0x14000001 is thus reduced to 1, Ethernet.
    const auto dlt = static_cast<std::int32_t>(dltForLinkType(linkType & 0x03FFFFFF));
    // A classic trace names no interface: frames carry the one it was taken on.
    const InterfaceName name(interfaceName);
    for (;;) {
        Result<std::optional<PcapFileReader::Packet>> next = reader.nextPacket();
        if (!next) return fail("tcpdump's trace broke off: " + next.error().message);
        if (!*next) return fail("tcpdump ended its trace");
        events().didCapturePacket(
            PallexPacket::initWithHeader((*next)->header, (*next)->data.data(), name, dlt, PallexPacket::now()));
    }
}

void PallexCaptureDeviceiOS::endTool() {
    if (!tcpdump_) return;
    // The zero timeout merely asks whether tcpdump has exited already, in which case no signal is
    // sent. After a stop it is usually still running and has to be terminated before reap can
    // collect its status.
    if (!tcpdump_->waitForExit(std::chrono::milliseconds::zero())) {
        tcpdump_->terminate(SpawnedProcess::kTerminationGracePeriod);
    }
    const ProcessTermination end = tcpdump_->reap();
    logFormat("%s: tcpdump (pid %d) ended: %s %d", qPrintable(name()), static_cast<int>(tcpdump_->pid()),
              end.signaled ? "signal" : "status", end.status);
    // Dropped last, since the log line above still needs the pid.
    tcpdump_.reset();
}

}  // namespace pallex
