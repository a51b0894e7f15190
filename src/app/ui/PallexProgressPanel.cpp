// The capture progress panel. Main thread only.
#include "app/ui/PallexProgressPanel.h"

#include <QFontDatabase>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/AppDelegate.h"
#include "app/ui/CaptureRateChart.h"

namespace pallex {
namespace {
// The bar counts in tenths of a percent so that slow captures still move it.
constexpr int kBarScale = 10;
}  // namespace

// CustomizeWindowHint drops the default title-bar buttons, so the window gets just the title and
// the close button named here. The child widgets are made before the setters at the end run, as
// those setters use them.
PallexProgressPanel::PallexProgressPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                          Qt::WindowCloseButtonHint) {
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    sourceLabel_ = new QLabel(this);
    QFont bold = sourceLabel_->font();
    bold.setBold(true);
    sourceLabel_->setFont(bold);
    sourceLabel_->setWordWrap(true);
    sourceLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    messageLabel_ = new QLabel(this);
    // Digits of equal width keep the figures from jittering as they change.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(font().pointSizeF());
    digits.setWeight(QFont::Normal);
    messageLabel_->setFont(digits);
    messageLabel_->setMinimumWidth(360);
    indicator_ = new QProgressBar(this);
    indicator_->setTextVisible(false);
    chart_ = new CaptureRateChart(this);
    stopButton_ = new QPushButton(tr("Stop"), this);
    cancelButton_ = new QPushButton(tr("Cancel"), this);
    stopButton_->setDefault(true);
    connect(stopButton_, &QPushButton::clicked, this, &PallexProgressPanel::onStop);
    connect(cancelButton_, &QPushButton::clicked, this, &PallexProgressPanel::onCancel);
    auto* stopKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+.")), this);
    connect(stopKey, &QShortcut::activated, this, &PallexProgressPanel::onStop);
    stopButton_->setToolTip(tr("Stop (Ctrl+.)"));

    // The stretch comes first, so spare width gathers before the buttons and keeps them together
    // at the trailing edge.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(stopButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(sourceLabel_);
    layout->addWidget(messageLabel_);
    layout->addWidget(indicator_);
    layout->addWidget(chart_);
    layout->addLayout(buttons);

    // The starting state goes through the setters so that flag, button and bar agree from the
    // outset: Stop enabled, bar busy.
    setCanStop(true);
    setProgress(-1);
}

void PallexProgressPanel::setDelegate(AppDelegate* delegate) {
    delegate_ = delegate;
}

AppDelegate* PallexProgressPanel::delegate() const {
    return delegate_;
}

// The flag is kept beside the button's own state because Ctrl+. reaches onStop() without going
// through the button.
void PallexProgressPanel::setCanStop(bool canStop) {
    canStop_ = canStop;
    stopButton_->setEnabled(canStop);
}

void PallexProgressPanel::setMessage(const QString& message) {
    messageLabel_->setText(message);
}

QString PallexProgressPanel::message() const {
    return messageLabel_->text();
}

// An empty source hides the body label, so it takes no room in the layout.
void PallexProgressPanel::setSource(const QString& source) {
    setWindowTitle(source);
    sourceLabel_->setText(source);
    sourceLabel_->setVisible(!source.isEmpty());
}

QString PallexProgressPanel::source() const {
    return sourceLabel_->text();
}

// Infinity and NaN count as unknown, like a negative value. Otherwise 12.34 becomes 123 of 1000
// steps, and 150 is clamped to 100 and fills the bar.
void PallexProgressPanel::setProgress(double percent) {
    if (percent < 0 || !std::isfinite(percent)) {
        indicator_->setRange(0, 0);  // busy: animates by itself
        return;
    }
    indicator_->setRange(0, 100 * kBarScale);
    indicator_->setValue(static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0) * kBarScale)));
}

// A maximum of 0 is what setProgress() leaves behind for the busy bar. Otherwise the answer is
// rounded to a tenth: after setProgress(12.34) it is 12.3.
double PallexProgressPanel::progress() const {
    if (indicator_->maximum() == 0) return -1;
    return static_cast<double>(indicator_->value()) / kBarScale;
}

// Cancel does not look at canStop_, so it also works while a capture is still starting and Stop is
// disabled.
void PallexProgressPanel::onCancel() {
    if (delegate_) delegate_->userDidCancel();
}

void PallexProgressPanel::onStop() {
    if (delegate_ && canStop_) delegate_->userDidStop();
}

// The order of the buttons matters: closeEvent() takes index 0 as the wish to stop.
Alert PallexProgressPanel::closeQuestion() {
    Alert alert;
    alert.style = Alert::Style::Informational;
    alert.messageText = QStringLiteral("Stop the capture?");
    alert.informativeText = QStringLiteral(
        "The capture can go on in the background. You can stop it later with Stop Capture in the Pallex "
        "menu.");
    alert.buttons = {QStringLiteral("Stop Capture"), QStringLiteral("Keep Capturing")};
    return alert;
}

// The question is put only for a started capture and a panel on screen. A panel that is already
// hidden, or has no controller, closes without asking.
void PallexProgressPanel::closeEvent(QCloseEvent* event) {
    // The panel closes either way: a capture kept running goes on without it (the menu still stops it).
    if (delegate_ && delegate_->started() && isVisible()) {
        const AlertAnswer answer = delegate_->presenter().runModal(closeQuestion());
        // delegate_ is tested again because the controller may have gone while the question was
        // open; the QPointer is then null.
        if (answer.button == 0 && delegate_) delegate_->onStopCapture();
    }
    QWidget::closeEvent(event);
}

// Plain Esc goes through close(), so it asks the same question as the close button. Esc with a
// modifier gets the default handling.
void PallexProgressPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace pallex
