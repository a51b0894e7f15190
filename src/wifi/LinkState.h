// Whether a network interface is up (IFF_UP): a hint for choosing the default interface and for link events.
// Not the radio's power, which rfkill decides (RfkillMonitor.h). Any thread.
#pragma once

#include <QString>
#include <optional>

namespace pallex {

// None when there is no interface of that name.
std::optional<bool> isLinkUp(const QString& interfaceName);

}  // namespace pallex
