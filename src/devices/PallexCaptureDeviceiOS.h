// An iPhone, iPad or iPod touch on USB: its traffic is traced through a remote virtual interface (rvi0, rvi1, …)
// that the rvictl tool creates for the unit, captured by tcpdump into a pipe and read back here. The unit's
// path is its identifier (the USB serial number, hyphenated as rvictl expects it). An interface the capture
// created is removed when it ends; one that was there before is left alone.
//
// Threads: startCapture, stopCapture and the destructor on the main thread; everything that runs a tool or
// reads (rvictl, tcpdump, the stream, the end of the run) on the device's thread "pallex-ios". stopCapture only
// shuts our end of tcpdump's output down, which wakes the reader at once; the thread then ends tcpdump (SIGTERM,
// SIGKILL after 2 s), reaps it, removes the interface it created and reports the stop.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/PallexCaptureDevice.h"
#include "platform/NamedThread.h"
#include "platform/UniqueFd.h"

namespace pallex {

class Preferences;
class PcapdServiceReader;
class SpawnedProcess;

class PallexCaptureDeviceiOS final : public PallexCaptureDevice {
public:
    static constexpr std::int64_t kDataLinkType = 1;  // Ethernet; every frame also carries its own

    // preferences say where rvictl and tcpdump are; it must outlive the device.
    PallexCaptureDeviceiOS(QString name, QString path, Preferences& preferences);
    // Main thread: stops a capture and waits until its tools have been reaped.
    ~PallexCaptureDeviceiOS() override;

    std::int64_t dataLinkType() const override { return kDataLinkType; }
    void startCapture() override;
    void stopCapture() override;

    // The rvictl to run: the RvictlPath preference, else /usr/local/bin/rvictl or /usr/bin/rvictl; empty when
    // there is none. Any thread.
    static QString rvictlPath(const Preferences& preferences);
    // The tcpdump to run: the TcpdumpPath preference, else /usr/bin/tcpdump or /usr/sbin/tcpdump; empty when
    // there is none. Any thread.
    static QString tcpdumpPath(const Preferences& preferences);
    // True when rvictl is installed.
    static bool canCaptureUsingRVI(const Preferences& preferences);
    // True when the phone's packet-capture service can be asked for through usbmuxd (its socket is there).
    static bool canCaptureUsingPacketCaptureService();
    // True when either way exists; the controller explains when neither does.
    static bool canCapture(const Preferences& preferences);

    // Why the last run failed, in words that say what to do ("Unlock the iPhone and trust this computer");
    // empty when it did not fail or the failure has no more to say than its code. Any thread.
    QString failureReason() const;
    // The interface rvictl's output names for unit: the first line that contains the unit's id, and in it the
    // last "rvi<n>". Pure.
    static std::optional<QString> interfaceNameInOutput(const QString& output, const QString& unit);

    // The device's thread (they run rvictl and wait for it). The interface that exists for unit (rvictl -l).
    std::optional<QString> interfaceNameForUUID(const QString& unit) const;
    // Creates the unit's interface (rvictl -s) and returns its name; none when rvictl fails or names none.
    std::optional<QString> startRVIWithUUID(const QString& unit) const;
    // Removes the unit's interface (rvictl -x); true when rvictl succeeded.
    bool stopRVIWithUUID(const QString& unit) const;

private:
    struct ToolOutput {
        int status = -1;  // exit status; -1 when the tool could not run or was killed
        QString output;
    };
    ToolOutput runRvictl(const QStringList& arguments) const;
    void run();                   // the device's thread
    // The device's thread: reports start, frames and a failure. interfaceName names frames whose trace does not.
    void readTrace(int stream, const std::string& interfaceName);
    void endTool();               // the device's thread: tcpdump terminated and reaped
    void startServiceReader();    // main thread
    void setFailureReason(const std::string& reason);

    Preferences& preferences_;
    std::atomic<bool> capturing_{false};
    std::mutex mutex_;          // guards stream_ between stopCapture and the thread
    UniqueFd stream_;           // our end of tcpdump's output (a socket, so stopCapture can shut it down)
    std::unique_ptr<SpawnedProcess> tcpdump_;  // the device's thread
    std::unique_ptr<NamedThread> thread_;
    std::unique_ptr<PcapdServiceReader> serviceReader_;  // main thread; its handlers run on its own thread
    mutable std::mutex failureMutex_;
    QString failureReason_;  // guarded by failureMutex_
};

}  // namespace pallex
