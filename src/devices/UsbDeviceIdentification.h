// Which attached USB units Pallex captures from: the identification table (vendor id, product id, product
// string) and the key that names each physical unit (its serial number, "%04X:%04X" ids, or a fixed key).
// Nothing is opened to identify a unit: everything comes from what the kernel already read (sysfs). Pure
// functions, any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace pallex {

// One USB device as the kernel describes it.
struct UsbDeviceInfo {
    QString sysPath;  // its sysfs directory
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<QString> serial;   // the serial-number string, when the unit has one
    std::optional<QString> product;  // the product string, when the unit has one
    std::uint16_t bcdDevice = 0;     // the device release number (firmware revision)
};

// The families the table knows. Each becomes its own device class; the manager says which exist.
enum class UsbDeviceKind { iOS, UbertoothZero, UbertoothOne, RapidConnect, WiFiCoconut, Nomad, Clip, CC2531, CC2540 };

struct IdentifiedUnit {
    UsbDeviceKind kind;
    QString name;  // the display name
    QString key;   // the device's path: what names the unit while it stays plugged in
};

class UsbDeviceIdentification {
public:
    static constexpr std::uint16_t kAppleVendor = 0x05AC;
    static constexpr std::uint16_t kRapidConnectVendor = 0x10C4;
    static constexpr std::uint16_t kRapidConnectProduct = 0x88A4;

    // The table's entry for a unit, or none for a unit Pallex does not capture from.
    static std::optional<IdentifiedUnit> identify(const UsbDeviceInfo& unit);
    // The serial number when it is 1 to 63 characters long, else the ids as "%04X:%04X"; for Apple units a
    // 24-character key without "-" gets one after its eighth character (the form the phone tools use).
    static QString keyFor(const UsbDeviceInfo& unit);
    static QString idKey(std::uint16_t vendorId, std::uint16_t productId);
    // The Ubertooth's key: its serial number when its driver can read it back whole (1 to 41 characters),
    // else the USB port it sits on ("1-1.2", the name of its sysfs directory), so that the driver finds the
    // unit again either way; the ids when neither is known.
    static QString ubertoothKeyFor(const UsbDeviceInfo& unit);
    static constexpr qsizetype kUbertoothSerialLength = 41;
};

}  // namespace pallex
