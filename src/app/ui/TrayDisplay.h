// The tray's side of the controller's display: the status item (a square tray icon: the glyph, or the status
// text when it is short enough to read at the tray's size; a recording mark during a capture; the text and
// what is being captured in its tool tip) and the progress panel, refreshed at most ten times a second. The controller delays the panel (0.25 s for Wi-Fi, 0.5 s for devices and sensors) and computes
// the figures; this draws them. Main thread only.
#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "app/CaptureDisplay.h"
#include "app/ui/PallexProgressPanel.h"

class QSystemTrayIcon;

namespace pallex {

class AppDelegate;
class Preferences;

class TrayDisplay final : public QObject, public CaptureDisplay {
    Q_OBJECT

public:
    // The controller is set after construction (it takes this display in its own constructor).
    explicit TrayDisplay(Preferences& preferences, QObject* parent = nullptr);
    ~TrayDisplay() override;

    // Main thread, before the first capture. Not owned.
    void setController(AppDelegate* controller);
    // The panel title of sources the controller does not describe itself (a sensor, several sensors); none
    // means the title comes from the device or the Wi-Fi interface.
    void setProgressTitleSource(std::function<std::optional<QString>()> source) {
        titleSource_ = std::move(source);
    }

    // The tray icon, created hidden; the tray application shows it and gives it the menu.
    QSystemTrayIcon& statusItem() { return *statusItem_; }
    QString statusText() const { return statusText_; }
    // "Pallex", then the status text or, during a capture, what is being captured.
    QString toolTip() const { return toolTip_; }
    bool showsRecordingMark() const { return recording_; }
    // During a capture, what is being captured; empty otherwise.
    QString captureText() const { return captureText_; }

    // CaptureDisplay.
    void updateStatusItem() override;
    void showProgress() override;
    void hideProgress() override;
    void updateProgress(const CaptureProgress& progress) override;

    // The open panel, or null.
    PallexProgressPanel* progressPanel() const { return panel_; }

    // The icon image, 22 × 22 px × ratio (trays scale every icon into a square, so a wider image would shrink
    // past reading): the text in the icon's one colour when it fits legibly, else the glyph; a red recording
    // mark in the corner while capturing.
    static QImage renderStatusIcon(const QString& text, const QColor& color, qreal devicePixelRatio = 1.0,
                                   bool recording = false);
    // Whether renderStatusIcon draws this text (or leaves it to the tool tip).
    static bool statusTextFitsIcon(const QString& text);
    // Pallex's icon for its windows: the icon theme's com.quorvane.pallex, else the glyph drawn here.
    static QIcon applicationIcon();
    static constexpr char kApplicationIconName[] = "com.quorvane.pallex";
    static constexpr char kGlyphIconName[] = "com.quorvane.pallex-symbolic";

signals:
    // The icon or the tool tip changed (the window shown without a tray repeats the status line).
    void statusItemChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QImage glyphImage(const QSize& size, qreal devicePixelRatio);
    void drawProgress();
    QString progressTitle() const;

    Preferences& preferences_;
    QPointer<AppDelegate> controller_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    QString statusText_;
    QString toolTip_;
    QString captureText_;
    bool recording_ = false;
    std::function<std::optional<QString>()> titleSource_;

    QPointer<PallexProgressPanel> panel_;
    std::optional<CaptureProgress> lastProgress_;
    std::int64_t fileNumber_ = 0;  // the file the elapsed time is measured for
    QElapsedTimer fileClock_;
    QElapsedTimer lastDraw_;
    QTimer pendingDraw_;  // coalesces refreshes that come faster than ten a second
};

}  // namespace pallex
