// The status item and the progress panel of the tray application. Main thread only.
#include "app/ui/TrayDisplay.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>
#include <optional>

#include "app/AppDelegate.h"
#include "app/CaptureDeviceDescription.h"
#include "app/CaptureFileNaming.h"
#include "app/ProgressTitle.h"
#include "app/StatusItemText.h"
#include "app/ui/CaptureRateChart.h"
#include "app/ui/PallexProgressPanel.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/WiFiInterface.h"

namespace pallex {
namespace {
constexpr int kMinDrawIntervalMs = 100;  // ten refreshes a second at most
constexpr int kIconHeight = 22;
}  // namespace

TrayDisplay::TrayDisplay(Preferences& preferences, QObject* parent)
    : QObject(parent), preferences_(preferences), statusItem_(std::make_unique<QSystemTrayIcon>()) {
    pendingDraw_.setSingleShot(true);
    connect(&pendingDraw_, &QTimer::timeout, this, &TrayDisplay::drawProgress);
    // Both display keys change what the item shows at once, not at the next capture.
    for (const char* key : {PreferenceKey::DisplayChannel, PreferenceKey::DisplayChannelWidth}) {
        preferences_.observe(QString::fromLatin1(key), this, [this](const QVariant&) { updateStatusItem(); });
    }
    // A panel switched between light and dark: the glyph takes the new text colour at once.
    qApp->installEventFilter(this);
    updateStatusItem();
}

bool TrayDisplay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) updateStatusItem();
    return QObject::eventFilter(watched, event);
}

TrayDisplay::~TrayDisplay() {
    if (panel_) delete panel_.data();
}

void TrayDisplay::setController(AppDelegate* controller) {
    controller_ = controller;
    updateStatusItem();
}

namespace {
// The largest bold font, at most kMaxTextPixels and at least kMinTextPixels high, in which text fits the icon.
constexpr int kMaxTextPixels = 15;
constexpr int kMinTextPixels = 10;  // below this a tray icon's digits blur into each other
std::optional<QFont> fittingFont(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    QFont font = QApplication::font();
    font.setBold(true);
    for (int pixels = kMaxTextPixels; pixels >= kMinTextPixels; --pixels) {
        font.setPixelSize(pixels);
        if (QFontMetrics(font).horizontalAdvance(text) <= kIconHeight - 1) return font;
    }
    return std::nullopt;
}
}  // namespace

bool TrayDisplay::statusTextFitsIcon(const QString& text) {
    return fittingFont(text).has_value();
}

// The installed symbolic glyph, else the copy built in; null when neither can be drawn (no SVG plugin).
QImage TrayDisplay::glyphImage(const QSize& size, qreal devicePixelRatio) {
    QIcon glyph = QIcon::fromTheme(QString::fromLatin1(kGlyphIconName));
    if (glyph.isNull())
        glyph = QIcon(QStringLiteral(":/pallex/icons/%1.svg").arg(QLatin1String(kGlyphIconName)));
    return glyph.pixmap(size, devicePixelRatio).toImage();
}

QImage TrayDisplay::renderStatusIcon(const QString& text, const QColor& color, qreal devicePixelRatio,
                                     bool recording) {
    const QSize size(kIconHeight, kIconHeight);
    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (const std::optional<QFont> font = fittingFont(text)) {
        painter.setPen(color);
        painter.setFont(*font);
        painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
    } else if (QImage glyph = glyphImage(size, devicePixelRatio); !glyph.isNull()) {
        // The symbolic glyph, recoloured to the panel's text colour as symbolic icons are.
        QPainter tint(&glyph);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(glyph.rect(), color);
        tint.end();
        painter.drawImage(QRect(QPoint(0, 0), size), glyph);
    } else {
        // The glyph: three arcs over a dot, one colour, like a template image.
        QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        const QPointF base(kIconHeight / 2.0, kIconHeight - 5.0);
        for (int k = 1; k <= 3; ++k) {
            const double r = 4.5 * k;
            painter.drawArc(QRectF(base.x() - r, base.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(base, 1.8, 1.8);
    }
    if (recording) {
        // Red reads as "recording" on light and dark panels alike; the ring keeps it apart from the glyph.
        painter.setPen(QPen(Qt::white, 1.0));
        painter.setBrush(QColor(0xe0, 0x1b, 0x24));
        painter.drawEllipse(QPointF(kIconHeight - 4.5, 4.5), 3.8, 3.8);
    }
    return image;
}

QIcon TrayDisplay::applicationIcon() {
    QIcon drawn;
    for (const qreal ratio : {1.0, 2.0, 3.0}) {
        drawn.addPixmap(QPixmap::fromImage(renderStatusIcon({}, QColor(0x1c, 0x71, 0xd8), ratio)));
    }
    const QIcon builtIn(QStringLiteral(":/pallex/icons/%1.svg").arg(QLatin1String(kApplicationIconName)));
    // The built-in SVG needs Qt's SVG plugin; without it the drawn glyph stands in.
    return QIcon::fromTheme(QString::fromLatin1(kApplicationIconName),
                            builtIn.pixmap(QSize(32, 32)).isNull() ? drawn : builtIn);
}

void TrayDisplay::updateStatusItem() {
    const WiFiInterface* airport = controller_ ? controller_->airport() : nullptr;
    const int upload = controller_ ? controller_->uploadProgress() : -1;
    statusText_ = statusItemText(currentStatusItemInputs(airport, preferences_, upload));
    recording_ = controller_ && controller_->started();
    const QColor color = QGuiApplication::palette().color(QPalette::WindowText);
    statusItem_->setIcon(QIcon(QPixmap::fromImage(renderStatusIcon(statusText_, color, 1.0, recording_))));
    captureText_.clear();
    if (recording_) {
        captureText_ = progressTitle();
        if (captureText_.isEmpty()) captureText_ = QStringLiteral("Capturing");
        toolTip_ = QStringLiteral("Pallex \u2014 %1").arg(captureText_);
    } else {
        toolTip_ = statusText_.isEmpty() ? QStringLiteral("Pallex") : QStringLiteral("Pallex: %1").arg(statusText_);
    }
    statusItem_->setToolTip(toolTip_);
    emit statusItemChanged();
}

void TrayDisplay::showProgress() {
    // The controller's delay may end just after the capture did: a capture that is over shows nothing.
    if (!controller_ || !controller_->started()) return;
    if (!panel_) {
        panel_ = new PallexProgressPanel;
        panel_->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    panel_->setDelegate(controller_);
    drawProgress();
    panel_->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = panel_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        panel_->move(frame.topLeft());
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void TrayDisplay::hideProgress() {
    pendingDraw_.stop();
    lastProgress_.reset();
    fileNumber_ = 0;
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
        panel_ = nullptr;
    }
}

void TrayDisplay::updateProgress(const CaptureProgress& progress) {
    if (progress.fileNumber != fileNumber_) {
        fileNumber_ = progress.fileNumber;
        fileClock_.start();
    }
    lastProgress_ = progress;
    if (!panel_) return;
    // The latest figures are always drawn; only how often is limited.
    if (lastDraw_.isValid() && lastDraw_.elapsed() < kMinDrawIntervalMs) {
        if (!pendingDraw_.isActive())
            pendingDraw_.start(static_cast<int>(kMinDrawIntervalMs - lastDraw_.elapsed()));
        return;
    }
    drawProgress();
}

QString TrayDisplay::progressTitle() const {
    if (titleSource_) {
        if (std::optional<QString> title = titleSource_()) return *title;
    }
    if (const auto& device = controller_->otherDevice()) {
        const std::optional<CaptureDeviceDescription> description = describeCaptureDevice(device);
        return description ? ProgressTitle::device(device->name(), *description) : QString();
    }
    if (const WiFiInterface* airport = controller_->airport()) {
        return ProgressTitle::builtInWiFi(airport->channelNumber(), airport->channelBand(),
                                          airport->channelWidth());
    }
    return {};
}

void TrayDisplay::drawProgress() {
    if (!panel_ || !controller_) return;
    lastDraw_.start();
    panel_->setSource(progressTitle());
    if (!controller_->running() || !lastProgress_) {
        panel_->setCanStop(false);
        panel_->setMessage(QStringLiteral("Starting capture..."));
        panel_->setProgress(-1);
        return;
    }
    const CaptureProgress& p = *lastProgress_;
    panel_->setCanStop(true);
    panel_->chart()->addSample(p);
    const QString size = formatByteCount(p.bytes);
    panel_->setMessage(ProgressTitle::message(true, controller_->isMultipleFileCapture(), p.fileNumber,
                                              p.maxFiles, p.frames, size) +
                       controller_->droppedSuffix());
    CaptureLimit limit;
    if (!controller_->ignoreCaptureLimits()) {
        limit.enabled = preferences_.boolForKey(PreferenceKey::LimitCaptureFile);
        limit.value = preferences_.integerForKey(PreferenceKey::LimitCaptureFileValue);
        limit.units = preferences_.integerForKey(PreferenceKey::LimitCaptureFileUnits);
    }
    const double elapsed = fileClock_.isValid() ? static_cast<double>(fileClock_.elapsed()) / 1000.0 : 0.0;
    panel_->setProgress(progressPercent(limit, elapsed, p.frames, p.bytes));
}

}  // namespace pallex
