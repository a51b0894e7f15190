// The adapter choice. Main thread (see the header).
#include "wifi/WiFiAdapterChoice.h"

#include "wifi/WiFiInterface.h"

namespace pallex {

WiFiInterface* chooseWiFiAdapter(const std::vector<WiFiInterface*>& interfaces,
                                 const QString& preferredName) {
    // A preferred name that matches no listed interface falls through to the automatic choice
    // below; it does not give null.
    if (!preferredName.isEmpty()) {
        for (WiFiInterface* interface : interfaces) {
            if (interface->interfaceName() == preferredName) return interface;
        }
    }
    WiFiInterface* connected = nullptr;
    WiFiInterface* monitorCapable = nullptr;
    for (WiFiInterface* interface : interfaces) {
        const bool monitor = interface->supportsMonitorMode();
        const bool associated = interface->isAssociated();
        // Only the best case may return at once; lesser candidates are just remembered, because a
        // better one can follow. With an associated adapter first and an unassociated
        // monitor-capable one second, the second is returned.
        if (monitor && !associated) return interface;
        if (associated && connected == nullptr) connected = interface;
        if (monitor && monitorCapable == nullptr) monitorCapable = interface;
    }
    if (connected != nullptr) return connected;
    if (monitorCapable != nullptr) return monitorCapable;
    return interfaces.empty() ? nullptr : interfaces.front();
}

}  // namespace pallex
