// The status item's text from the interface state, the display preferences and the upload progress.
// Any thread.
#include "app/StatusItemText.h"

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/WiFiInterface.h"

namespace pallex {

QString statusItemText(const StatusItemInputs& in) {
    if (!in.powerOn) {
        return in.displayChannel || in.displayChannelWidth ? QStringLiteral("Off") : QString();
    }
    QString text;
    if (in.channelNumber == 0) {
        // No channel (a station that has joined no network): the icon alone, not "0 (-1 MHz)".
    } else if (in.displayChannel && in.displayChannelWidth) {
        text = QStringLiteral("%1 (%2 MHz)").arg(in.channelNumber).arg(in.channelWidth);
    } else if (in.displayChannel) {
        text = QString::number(in.channelNumber);
    } else if (in.displayChannelWidth) {
        text = QStringLiteral("%1 MHz").arg(in.channelWidth);
    }
    // A running upload's percentage takes the place of the channel while it lasts.
    if (in.uploadProgress >= 1 && in.uploadProgress <= 99)
        text = QStringLiteral("%1%").arg(in.uploadProgress);
    return text;
}

StatusItemInputs currentStatusItemInputs(const WiFiInterface* airport, const Preferences& preferences,
                                         int uploadProgress) {
    StatusItemInputs in;
    in.displayChannel = preferences.boolForKey(PreferenceKey::DisplayChannel);
    in.displayChannelWidth = preferences.boolForKey(PreferenceKey::DisplayChannelWidth);
    in.uploadProgress = uploadProgress;
    if (airport != nullptr && airport->powerOn()) {
        in.powerOn = true;
        in.channelNumber = airport->channelNumber();
        in.channelWidth = airport->channelWidth();
    }
    return in;
}

}  // namespace pallex
