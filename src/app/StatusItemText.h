// The text beside the status item's icon: the current channel and width, the upload percentage, or "Off".
// Pure: any thread (the tray draws it on the main thread).
#pragma once

#include <QString>
#include <cstdint>

namespace pallex {

class Preferences;
class WiFiInterface;

struct StatusItemInputs {
    bool powerOn = false;
    std::int64_t channelNumber = 0;    // 0 when the interface has no channel
    int channelWidth = -1;             // MHz; −1 when unknown
    bool displayChannel = false;       // DisplayChannel
    bool displayChannelWidth = false;  // DisplayChannelWidth
    int uploadProgress = -1;           // percent of the running upload; −1 when none
};

// Empty means the icon alone.
QString statusItemText(const StatusItemInputs& inputs);

// The inputs as they are now; a machine without a Wi-Fi interface reads as a radio that is off.
StatusItemInputs currentStatusItemInputs(const WiFiInterface* airport, const Preferences& preferences,
                                         int uploadProgress);

}  // namespace pallex
