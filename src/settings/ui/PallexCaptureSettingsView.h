// The form in which the user picks where a remote sensor captures: band, channel and channel width. Shown by
// the capture controller inside its "Capture on %@" alert, filled from the last choices and read back by key
// path. Main thread.
#pragma once

#include <QString>
#include <QVariant>
#include <QWidget>

class QAbstractButton;
class QComboBox;
class QFormLayout;

namespace pallex {

class PallexCaptureSettingsView : public QWidget {
    Q_OBJECT

public:
    // Band item tags.
    enum BandTag { Band2GHzAnd5GHz = 0, Band6GHz = 1 };
    // The role under which channel items keep their tag (the centre frequency in MHz); their marked title
    // ("52 (DFS)") is under kAttributedTitleRole.
    static constexpr int kTagRole = Qt::UserRole;
    static constexpr int kAttributedTitleRole = Qt::UserRole + 1;

    explicit PallexCaptureSettingsView(QWidget* parent = nullptr);
    ~PallexCaptureSettingsView() override;

    // Selects the band, channel and width items with these titles (the width's first item when the channel
    // does not offer that width).
    void populateWithBand(const QString& band, const QString& channel, const QString& channelWidth);

    void onSelectBand();
    void onSelectChannel();
    void populateChannelWidths();

    // What the controller reads when the user confirms: "bandPopUpButton.titleOfSelectedItem",
    // "channelPopUpButton.titleOfSelectedItem", "channelWidthPopUpButton.titleOfSelectedItem",
    // "channelPopUpButton.selectedTag" and, in the advanced view, "interfaceTextField.stringValue". An
    // invalid QVariant for any other path.
    virtual QVariant valueForKeyPath(const QString& keyPath) const;
    // Whether the view has the "alertButton" property (the advanced view does).
    virtual bool hasAlertButton() const { return false; }
    virtual void setAlertButton(QAbstractButton* button) { (void)button; }

    QComboBox* bandPopUpButton() const { return bandPopUpButton_; }
    QComboBox* channelPopUpButton() const { return channelPopUpButton_; }
    QComboBox* channelWidthPopUpButton() const { return channelWidthPopUpButton_; }

protected:
    // The form, for a subclass to add rows to.
    QFormLayout* form() const { return form_; }
    // Set-up after the controls exist: the first band and its channels.
    void viewDidLoad();

private:
    QFormLayout* form_;
    QComboBox* bandPopUpButton_;
    QComboBox* channelPopUpButton_;
    QComboBox* channelWidthPopUpButton_;
};

}  // namespace pallex
