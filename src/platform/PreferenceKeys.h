// Every user-defaults key of the program, and one table of what each holds and what is registered for it.
// Constants only: thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace pallex {

namespace PreferenceKey {
inline constexpr char DwellTime[] = "DwellTime";
inline constexpr char LaunchInApplicationBundleIdentifier[] = "LaunchInApplicationBundleIdentifier";
inline constexpr char LaunchInApplication[] = "LaunchInApplication";
inline constexpr char DoNothing[] = "DoNothing";
inline constexpr char OpenInApplication[] = "OpenInApplication";
inline constexpr char OpenInApplicationPath[] = "OpenInApplicationPath";
inline constexpr char RunCommand[] = "RunCommand";
inline constexpr char RunCommandSaveOutput[] = "RunCommandSaveOutput";
inline constexpr char RunCommandString[] = "RunCommandString";
inline constexpr char LimitCaptureFile[] = "LimitCaptureFile";
inline constexpr char LimitCaptureFileValue[] = "LimitCaptureFileValue";
inline constexpr char LimitCaptureFileUnits[] = "LimitCaptureFileUnits";
inline constexpr char MaxCaptureFiles[] = "MaxCaptureFiles";
inline constexpr char RotateCaptureFiles[] = "RotateCaptureFiles";
inline constexpr char DisplayChannel[] = "DisplayChannel";
inline constexpr char DisplayChannelWidth[] = "DisplayChannelWidth";
inline constexpr char FirstTimeCapture[] = "FirstTimeCapture";
inline constexpr char CaptureFilesLocation[] = "CaptureFilesLocation";
inline constexpr char CaptureUNII1[] = "CaptureUNII1";
inline constexpr char CaptureUNII2[] = "CaptureUNII2";
inline constexpr char CaptureUNII2e[] = "CaptureUNII2e";
inline constexpr char CaptureUNII3[] = "CaptureUNII3";
inline constexpr char CaptureUNII4[] = "CaptureUNII4";
inline constexpr char CaptureUNII5[] = "CaptureUNII5";
inline constexpr char CaptureUNII6[] = "CaptureUNII6";
inline constexpr char CaptureUNII7[] = "CaptureUNII7";
inline constexpr char CaptureUNII8[] = "CaptureUNII8";
inline constexpr char CloudSharkApplianceURL[] = "CloudSharkApplianceURL";
inline constexpr char CloudSharkApplianceAPIToken[] = "CloudSharkApplianceAPIToken";
inline constexpr char AristaPacketsServiceURL[] = "AristaPacketsServiceURL";
inline constexpr char AristaPacketsEmail[] = "AristaPacketsEmail";
inline constexpr char AristaPacketsAPIKey[] = "AristaPacketsAPIKey";
inline constexpr char CustomChannelList[] = "CustomChannelList";
inline constexpr char ShowDisconnectAlert[] = "ShowDisconnectAlert";
inline constexpr char ScriptList[] = "ScriptList";
inline constexpr char ScriptPanelAutoClose[] = "ScriptPanelAutoClose";
inline constexpr char LastUsedScript[] = "LastUsedScript";
inline constexpr char SuppressNoOutputAlert[] = "SuppressNoOutputAlert";
inline constexpr char ShowCaptureCompleteNotification[] = "ShowCaptureCompleteNotification";
inline constexpr char ShowDeviceReadyNotification[] = "ShowDeviceReadyNotification";
inline constexpr char LaunchAtLogin[] = "LaunchAtLogin";
inline constexpr char FirstTimeLaunch[] = "FirstTimeLaunch";
inline constexpr char LastTimeLaunched[] = "LastTimeLaunched";
inline constexpr char MultiSourceMaxPacketSize[] = "MultiSourceMaxPacketSize";
inline constexpr char MultiSourceLimitPacketSize[] = "MultiSourceLimitPacketSize";
inline constexpr char MultiSourceLastUsedConfiguration[] = "MultiSourceLastUsedConfiguration";
inline constexpr char PacketSequencerDelay[] = "PacketSequencerDelay";
inline constexpr char SensorLastUsedArguments[] = "SensorLastUsedArguments";
inline constexpr char OnsiteLastUsedArguments[] = "OnsiteLastUsedArguments";
inline constexpr char Korvids[] = "Korvids";
inline constexpr char WlanPiDefaultUsername[] = "WlanPiDefaultUsername";
inline constexpr char WlanPiDefaultPassword[] = "WlanPiDefaultPassword";
inline constexpr char EnableAdaptivePacketSlicing[] = "EnableAdaptivePacketSlicing";
inline constexpr char LegacyCaptureFileFormat[] = "LegacyCaptureFileFormat";
inline constexpr char ShowStatusItemHiddenAlert[] = "ShowStatusItemHiddenAlert";
inline constexpr char SimulatedWiFiRadio[] = "SimulatedWiFiRadio";
inline constexpr char WiFiInterfaceName[] = "WiFiInterfaceName";
inline constexpr char UpdateFeedURL[] = "UpdateFeedURL";
inline constexpr char WiFiCoconutToolDirectory[] = "WiFiCoconutToolDirectory";
inline constexpr char RvictlPath[] = "RvictlPath";
inline constexpr char TcpdumpPath[] = "TcpdumpPath";
}  // namespace PreferenceKey

// Registered for LaunchInApplicationBundleIdentifier when an application with this identifier is installed.
inline constexpr char kWiresharkBundleIdentifier[] = "org.wireshark.Wireshark";

enum class PreferenceType { Bool, Integer, Double, String, Date, Array, Dictionary };

struct NotRegistered {
    friend constexpr bool operator==(NotRegistered, NotRegistered) { return true; }
};
struct EmptyArray {
    friend constexpr bool operator==(EmptyArray, EmptyArray) { return true; }
};
using RegisteredValue = std::variant<NotRegistered, bool, std::int64_t, double, std::string_view, EmptyArray>;

struct PreferenceKeyInfo {
    std::string_view name;
    PreferenceType type;
    RegisteredValue registered = NotRegistered{};  // the static registered value, if the key has one
    bool machineDependent = false;  // registered value computed at launch by the caller (MachineDefaults)
    bool secret = false;            // kept in the secret store; its value is never logged
};

inline constexpr PreferenceKeyInfo kPreferenceKeys[] = {
    // Capture files and what happens after one is saved.
    {.name = PreferenceKey::CaptureFilesLocation, .type = PreferenceType::String, .machineDependent = true},
    {PreferenceKey::LimitCaptureFile, PreferenceType::Bool, false},
    {PreferenceKey::LimitCaptureFileValue, PreferenceType::Integer, std::int64_t{2048}},
    // Units: 0 KB, 1 MB, 2 seconds, 3 minutes, 4 frames.
    {PreferenceKey::LimitCaptureFileUnits, PreferenceType::Integer, std::int64_t{0}},
    {PreferenceKey::MaxCaptureFiles, PreferenceType::Integer, std::int64_t{1}},
    {PreferenceKey::RotateCaptureFiles, PreferenceType::Bool, true},
    {PreferenceKey::LegacyCaptureFileFormat, PreferenceType::Bool},
    {.name = PreferenceKey::DoNothing, .type = PreferenceType::Bool, .machineDependent = true},
    {.name = PreferenceKey::OpenInApplication, .type = PreferenceType::Bool, .machineDependent = true},
    {.name = PreferenceKey::OpenInApplicationPath, .type = PreferenceType::String, .machineDependent = true},
    {PreferenceKey::RunCommand, PreferenceType::Bool, false},
    {PreferenceKey::RunCommandSaveOutput, PreferenceType::Bool, true},
    {PreferenceKey::RunCommandString, PreferenceType::String},
    {PreferenceKey::LaunchInApplication, PreferenceType::Bool, false},
    {.name = PreferenceKey::LaunchInApplicationBundleIdentifier,
     .type = PreferenceType::String,
     .machineDependent = true},
    {PreferenceKey::ShowCaptureCompleteNotification, PreferenceType::Bool, true},

    // Channels and hopping.
    {PreferenceKey::DwellTime, PreferenceType::Integer, std::int64_t{250}},  // milliseconds
    {PreferenceKey::CaptureUNII1, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII2, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII2e, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII3, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII4, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII5, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII6, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII7, PreferenceType::Bool, true},
    {PreferenceKey::CaptureUNII8, PreferenceType::Bool, true},
    {PreferenceKey::CustomChannelList, PreferenceType::Array, EmptyArray{}},  // channel numbers
    {PreferenceKey::EnableAdaptivePacketSlicing, PreferenceType::Bool},
    {PreferenceKey::FirstTimeCapture, PreferenceType::Bool, true},
    {PreferenceKey::ShowDisconnectAlert, PreferenceType::Bool, true},
    // Use the simulated radio instead of the Wi-Fi hardware (trying the product on a machine without Wi-Fi).
    {PreferenceKey::SimulatedWiFiRadio, PreferenceType::Bool, false},
    // The Wi-Fi adapter to capture with, by interface name; empty: chosen automatically.
    {PreferenceKey::WiFiInterfaceName, PreferenceType::String},

    // Status item.
    {PreferenceKey::DisplayChannel, PreferenceType::Bool, false},
    {PreferenceKey::DisplayChannelWidth, PreferenceType::Bool, false},
    {PreferenceKey::ShowStatusItemHiddenAlert, PreferenceType::Integer},  // non-zero: "Don't show this again"

    // Uploads.
    {PreferenceKey::CloudSharkApplianceURL, PreferenceType::String,
     std::string_view{"https://www.cloudshark.org"}},
    {.name = PreferenceKey::CloudSharkApplianceAPIToken, .type = PreferenceType::String, .secret = true},
    {PreferenceKey::AristaPacketsServiceURL, PreferenceType::String,
     std::string_view{"https://packets.arista.com"}},
    {PreferenceKey::AristaPacketsEmail, PreferenceType::String},
    {.name = PreferenceKey::AristaPacketsAPIKey, .type = PreferenceType::String, .secret = true},

    // Analysis scripts.
    {PreferenceKey::ScriptList, PreferenceType::Array, EmptyArray{}},
    {PreferenceKey::ScriptPanelAutoClose, PreferenceType::Bool, true},
    {PreferenceKey::LastUsedScript, PreferenceType::String},
    {PreferenceKey::SuppressNoOutputAlert, PreferenceType::Bool},

    // Sensors, devices and multi-source captures.
    {PreferenceKey::ShowDeviceReadyNotification, PreferenceType::Bool, true},
    {PreferenceKey::MultiSourceMaxPacketSize, PreferenceType::Integer, std::int64_t{512}},  // bytes
    {PreferenceKey::MultiSourceLimitPacketSize, PreferenceType::Bool},
    {PreferenceKey::MultiSourceLastUsedConfiguration, PreferenceType::Array},
    {PreferenceKey::PacketSequencerDelay, PreferenceType::Double, 0.5},  // seconds
    {PreferenceKey::SensorLastUsedArguments, PreferenceType::Dictionary},
    {PreferenceKey::OnsiteLastUsedArguments, PreferenceType::Array},  // one dictionary per interface row
    {PreferenceKey::Korvids, PreferenceType::Dictionary},             // {"Version": 1, "Sensors": [...]}
    // Where the device tools are; empty: their standard places. The WiFi Coconut's directory holds
    // wifi_coconut (and wifi_coconut_capture); empty: /usr/local/bin, then /usr/bin.
    {PreferenceKey::WiFiCoconutToolDirectory, PreferenceType::String},
    // The remote-virtual-interface tool for phones; empty: /usr/local/bin/rvictl, then /usr/bin/rvictl.
    {PreferenceKey::RvictlPath, PreferenceType::String},
    // empty: /usr/bin/tcpdump, then /usr/sbin/tcpdump.
    {PreferenceKey::TcpdumpPath, PreferenceType::String},
    // The factory login of WLAN Pi sensors, offered to them only, and only once their host key is trusted.
    {PreferenceKey::WlanPiDefaultUsername, PreferenceType::String, std::string_view{"wlanpi"}},
    {.name = PreferenceKey::WlanPiDefaultPassword, .type = PreferenceType::String,
     .registered = std::string_view{"wlanpi"}, .secret = true},

    // Application lifecycle.
    {PreferenceKey::LaunchAtLogin, PreferenceType::Bool, false},
    {PreferenceKey::FirstTimeLaunch, PreferenceType::Bool, true},
    {PreferenceKey::LastTimeLaunched, PreferenceType::Date},
    // The appcast (RSS) that announces new versions; no value: updates are not checked.
    {PreferenceKey::UpdateFeedURL, PreferenceType::String},
};

// The entry for name, or nullptr for a key that is not in the table.
constexpr const PreferenceKeyInfo* findPreferenceKey(std::string_view name) {
    for (const PreferenceKeyInfo& info : kPreferenceKeys) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

namespace detail {
constexpr bool registeredValueFitsType(const PreferenceKeyInfo& info) {
    switch (info.type) {
        case PreferenceType::Bool:
            return std::holds_alternative<bool>(info.registered);
        case PreferenceType::Integer:
            return std::holds_alternative<std::int64_t>(info.registered);
        case PreferenceType::Double:
            return std::holds_alternative<double>(info.registered);
        case PreferenceType::String:
            return std::holds_alternative<std::string_view>(info.registered);
        case PreferenceType::Array:
            return std::holds_alternative<EmptyArray>(info.registered);
        case PreferenceType::Date:
        case PreferenceType::Dictionary:
            return false;
    }
    return false;
}

// Checked when the table is compiled, so a slip in an entry cannot reach a build.
constexpr bool preferenceTableIsConsistent() {
    for (const PreferenceKeyInfo& info : kPreferenceKeys) {
        if (findPreferenceKey(info.name) != &info) return false;  // each name once
        const bool registered = !std::holds_alternative<NotRegistered>(info.registered);
        if (registered && !registeredValueFitsType(info)) return false;
        if (info.machineDependent && registered) return false;
        // A secret may have a registered value only when it is public (a factory login), never a real one.
        if (info.secret && info.type != PreferenceType::String) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::preferenceTableIsConsistent());

}  // namespace pallex
