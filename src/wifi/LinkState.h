// Whether a network interface is up (IFF_UP): the radio's power as the rest of the system sees it. Any
// thread.
#pragma once

#include <QString>
#include <optional>

namespace pallex {

// None when there is no interface of that name.
std::optional<bool> isLinkUp(const QString& interfaceName);

}  // namespace pallex
