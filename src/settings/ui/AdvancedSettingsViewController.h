// The "Advanced" settings pane: the dwell time of channel hopping and the U-NII sub-bands that band captures
// include, each listed with the computer's own 20 MHz channels in it. Main thread.
#pragma once

#include <QString>
#include <array>
#include <functional>
#include <vector>

#include "settings/ui/SettingsViewController.h"
#include "wifi/WiFiChannel.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;

namespace pallex {

class Preferences;
class WiFiInterface;

class AdvancedSettingsViewController final : public SettingsViewController {
    Q_OBJECT

public:
    static constexpr int kSubBandCount = 9;
    struct SubBand {
        const char* preferenceKey;  // CaptureUNII1 …
        WiFiBand band;
        int firstChannel;
        int lastChannel;
    };
    // By check-box tag: UNII-1, 2, 2e, 3, 4 (5 GHz) and 5, 6, 7, 8 (6 GHz).
    static const std::array<SubBand, kSubBandCount>& subBands();
    // The 20 MHz channels of the list in each sub-band, in the list's order; others are left out.
    static std::array<std::vector<int>, kSubBandCount> channelsBySubBand(
        const std::vector<WiFiChannel>& channels);

    // wifiInterface is asked for the computer's interface each time the pane appears (it may answer null).
    AdvancedSettingsViewController(Preferences& preferences, std::function<WiFiInterface*()> wifiInterface,
                                   QWidget* parent = nullptr);
    ~AdvancedSettingsViewController() override;

    void viewWillAppear() override;
    void windowDidResignKey() override { validateDwellTime(); }

    void onBand(QAbstractButton* sender);
    void validateDwellTime();

    QLineEdit* dwellTimeField() const { return dwellTimeField_; }
    QCheckBox* bandBox(int tag) const { return boxes_.at(static_cast<size_t>(tag)); }
    QLabel* bandLabel(int tag) const { return labels_.at(static_cast<size_t>(tag)); }

private:
    Preferences& preferences_;
    std::function<WiFiInterface*()> wifiInterface_;
    QLineEdit* dwellTimeField_ = nullptr;
    std::array<QCheckBox*, kSubBandCount> boxes_{};  // band1Box, band2Box, band2eBox, band3Box … band8Box
    std::array<QLabel*, kSubBandCount> labels_{};    // band1Label …
};

}  // namespace pallex
