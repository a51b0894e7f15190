// The floating panel shown during a capture: the source (in the title and, as titles get cut off, in the
// body), a message with the figures, a bar and the Stop and Cancel buttons, which call userDidStop and
// userDidCancel on the controller. Ctrl+. stops; closing it (or Esc) asks whether to stop or to keep
// capturing in the background. It only draws what it is given. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/Presenter.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace pallex {

class AppDelegate;
class CaptureRateChart;

class PallexProgressPanel final : public QWidget {
    Q_OBJECT

public:
    explicit PallexProgressPanel(QWidget* parent = nullptr);

    // Not owned: the panel answers nothing once the controller has gone.
    void setDelegate(AppDelegate* delegate);
    AppDelegate* delegate() const;

    bool canStop() const { return canStop_; }
    void setCanStop(bool canStop);
    void setMessage(const QString& message);
    QString message() const;
    // What is being captured ("Wi-Fi: Capturing on Channel 6 (2.4 GHz, 20 MHz)"): the title and the body.
    void setSource(const QString& source);
    QString source() const;
    // Negative: an indeterminate (animated) bar; otherwise the percentage, 0–100.
    void setProgress(double percent);
    // The percentage shown, or −1 while the bar is indeterminate.
    double progress() const;

    void onCancel();
    void onStop();

    // The question asked when the panel is closed during a capture; its first button stops the capture.
    static Alert closeQuestion();

    QPushButton* stopButton() const { return stopButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    CaptureRateChart* chart() const { return chart_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<AppDelegate> delegate_;
    bool canStop_ = true;
    QLabel* sourceLabel_ = nullptr;
    QLabel* messageLabel_ = nullptr;
    QProgressBar* indicator_ = nullptr;
    CaptureRateChart* chart_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace pallex
