// The modal window in which the user ticks the channels of a custom-channel capture: one check box per
// channel, grouped by band, enabled for the channels the Wi-Fi interface supports; the choice is remembered
// in "CustomChannelList" when confirmed. Main thread.
#pragma once

#include <QDialog>
#include <QList>
#include <cstdint>
#include <optional>
#include <vector>

#include "wifi/WiFiChannel.h"

class QCheckBox;
class QPushButton;

namespace pallex {

class Preferences;

class PallexCustomChannelsPanel final : public QDialog {
    Q_OBJECT

public:
    // supportedChannels: the interface's supportedWLANChannels(), empty when there is no interface (every box
    // then stays disabled).
    PallexCustomChannelsPanel(const std::vector<WiFiChannel>& supportedChannels, Preferences& preferences,
                              QWidget* parent = nullptr);
    ~PallexCustomChannelsPanel() override;

    // The channel boxes in view order: 2.4, 5, then 6 GHz, ascending within each band.
    const QList<QCheckBox*>& items() const { return items_; }
    // The channel number a box stands for (its tag); 0 for anything that is not a channel box.
    static std::int64_t tagOf(const QCheckBox* box);

    // The confirmed choice: channel numbers in box order, each once; none after cancelling.
    const std::optional<std::vector<std::int64_t>>& customChannels() const { return customChannels_; }
    void setCustomChannels(std::optional<std::vector<std::int64_t>> channels) {
        customChannels_ = std::move(channels);
    }

    QPushButton* firstButton() const { return firstButton_; }    // confirm
    QPushButton* secondButton() const { return secondButton_; }  // cancel
    QPushButton* thirdButton() const { return thirdButton_; }    // untick all
    QPushButton* fourthButton() const { return fourthButton_; }  // tick all

    // Enables the confirming button while any channel box is ticked, enabled or not.
    void onChannelCheckbox();
    // Keeps the choice, stores it and ends the modal run with 1.
    void onFirstButton();
    // Drops the choice and ends the modal run with 0.
    void onSecondButton();
    void onThirdButton();
    void onFourthButton();

    // Closing the window or pressing Escape cancels, as the cancelling button does.
    void reject() override;

private:
    void windowDidLoad(const std::vector<WiFiChannel>& supportedChannels);
    // A box the user clicked: boxes with the same number in other bands follow it, because a custom list
    // holds numbers only and selects a number in every band that has it.
    void onUserToggled(const QCheckBox* box, bool checked);

    Preferences& preferences_;
    QList<QCheckBox*> items_;
    std::optional<std::vector<std::int64_t>> customChannels_;
    QPushButton* firstButton_;
    QPushButton* secondButton_;
    QPushButton* thirdButton_;
    QPushButton* fourthButton_;
};

}  // namespace pallex
