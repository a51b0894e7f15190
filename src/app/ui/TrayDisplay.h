// The tray's side of the controller's display: the status item (a tray icon whose image carries the status
// text right of the glyph; the same text in its tool tip) and the progress panel, refreshed at most ten times
// a second. The controller delays the panel (0.25 s for Wi-Fi, 0.5 s for devices and sensors) and computes
// the figures; this draws them. Main thread only.
#pragma once

#include <QElapsedTimer>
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

    // CaptureDisplay.
    void updateStatusItem() override;
    void showProgress() override;
    void hideProgress() override;
    void updateProgress(const CaptureProgress& progress) override;

    // The open panel, or null.
    PallexProgressPanel* progressPanel() const { return panel_; }

    // The icon image: a monochrome glyph, and the text to its right when there is one. Height 22 px × ratio.
    static QImage renderStatusIcon(const QString& text, const QColor& color, qreal devicePixelRatio = 1.0);

private:
    void drawProgress();
    QString progressTitle() const;

    Preferences& preferences_;
    QPointer<AppDelegate> controller_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    QString statusText_;
    std::function<std::optional<QString>()> titleSource_;

    QPointer<PallexProgressPanel> panel_;
    std::optional<CaptureProgress> lastProgress_;
    std::int64_t fileNumber_ = 0;  // the file the elapsed time is measured for
    QElapsedTimer fileClock_;
    QElapsedTimer lastDraw_;
    QTimer pendingDraw_;  // coalesces refreshes that come faster than ten a second
};

}  // namespace pallex
