// The floating panel shown during a capture: a title naming the source, a message with the figures, a bar and
// the Stop and Cancel buttons, which call userDidStop and userDidCancel on the controller. It only draws what
// it is given. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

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
    // Negative: an indeterminate (animated) bar; otherwise the percentage, 0–100.
    void setProgress(double percent);
    // The percentage shown, or −1 while the bar is indeterminate.
    double progress() const;

    void onCancel();
    void onStop();

    QPushButton* stopButton() const { return stopButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    CaptureRateChart* chart() const { return chart_; }

private:
    QPointer<AppDelegate> delegate_;
    bool canStop_ = true;
    QLabel* messageLabel_ = nullptr;
    QProgressBar* indicator_ = nullptr;
    CaptureRateChart* chart_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace pallex
