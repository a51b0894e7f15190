// The tray's display and menu widgets on the offscreen platform: the progress panel, its delayed show around
// a real device capture (the controller with a scripted device), the question when it is closed during a
// capture, the status icon image and its recording mark, and the menu's routing of commands.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "support/TestPresenters.h"
#include "app/AppDelegate.h"
#include "app/ui/PallexProgressPanel.h"
#include "app/ui/StatusMenu.h"
#include "app/ui/TrayDisplay.h"
#include "devices/ScriptedCaptureDevice.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex::test {
namespace {

// Notes every time a progress panel is shown, and when.
class ShowWatcher final : public QObject {
public:
    ShowWatcher() {
        // A filter on the application object sees the events of all main-thread objects, so the
        // watcher can be built before the panel it waits for exists.
        qApp->installEventFilter(this);
        // Times count from here, so a test builds the watcher before it starts the capture; a
        // figure can then come out slightly longer than the panel's delay, but not shorter.
        clock.start();
    }
    ~ShowWatcher() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Child widgets and the native window get Show events of their own; the cast leaves these
        // out, so one showing of a panel gives one entry.
        if (event->type() == QEvent::Show && qobject_cast<PallexProgressPanel*>(watched) != nullptr) {
            shownAtMs.push_back(clock.elapsed());
        }
        // Returning true would swallow the event, and the widget would not get it.
        return false;
    }
    QElapsedTimer clock;
    std::vector<qint64> shownAtMs;
};

// Answers the modal questions with `button` and notes them; posted alerts go unanswered, as with the quiet one.
class ModalAnswerPresenter final : public Presenter {
public:
    // Returns at once without an event loop, so a test can check the question right after the
    // click or key that raised it.
    AlertAnswer runModal(const Alert& alert) override {
        questions.push_back(alert);
        return {button, false};
    }
    void post(const Alert&, std::function<void(const AlertAnswer&)>) override {}
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }

    std::vector<Alert> questions;
    // Index into the alert's buttons in their listed order: for the stop question 0 is "Stop
    // Capture" and 1 is "Keep Capturing".
    int button = 0;
};

class TrayDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        Preferences::standard().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        set(PreferenceKey::CaptureFilesLocation, out_.path());
        set(PreferenceKey::ShowCaptureCompleteNotification, false);
        set(PreferenceKey::FirstTimeCapture, false);
        device_->setReady(true);
        // The controller takes the display in its constructor, so the display is built first and
        // gets the link back here.
        display_.setController(&controller_);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, perhaps with its capture still going; it is ended
        // here so that nothing runs on into the next test.
        if (controller_.started()) controller_.onStopCapture();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
        // The order matters: the device's end first, then the pool's remaining work, then the
        // events both have queued. The overrides go last, once the capture has nothing left to do
        // under them.
        controller_.waitForDeviceCaptureEnd();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        Preferences::standard().clearOverrides();
    }
    static void set(const char* key, const QVariant& value) {
        // The preferences are shared by the whole process, so an override holds for later tests
        // too until TearDown clears it.
        Preferences::standard().setOverride(key, value);
    }

    // Declared first and so destroyed last: the folder outlives the controller that writes into
    // it.
    QTemporaryDir out_;
    ModalAnswerPresenter presenter_;
    TrayDisplay display_{Preferences::standard()};
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    // The name comes back in the panel's title and the tool tip as "Zigbee (Stick)".
    std::shared_ptr<ScriptedCaptureDevice> device_ =
        std::make_shared<ScriptedCaptureDevice>(QStringLiteral("Stick"));
};

TEST(PallexProgressPanel, DrawsWhatItIsGivenAndStopFollowsCanStop) {
    PallexProgressPanel panel;
    EXPECT_TRUE(panel.canStop());
    EXPECT_EQ(panel.progress(), -1);
    panel.setProgress(42.5);
    EXPECT_DOUBLE_EQ(panel.progress(), 42.5);
    // The value is clamped, 250 becoming 100, while the -1 set next has to pass through unchanged
    // as the sign for "no known end".
    panel.setProgress(250);  // a limit overshot while rotating
    EXPECT_DOUBLE_EQ(panel.progress(), 100);
    panel.setProgress(-1);
    EXPECT_EQ(panel.progress(), -1);
    panel.setCanStop(false);
    EXPECT_FALSE(panel.stopButton()->isEnabled());
    EXPECT_TRUE(panel.cancelButton()->isEnabled());
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Without a controller the buttons answer nothing.
    QTest::mouseClick(panel.cancelButton(), Qt::LeftButton);
}

TEST_F(TrayDisplayTest, ACaptureThatEndsBeforeTheDelayNeverShowsThePanel) {
    ShowWatcher watcher;
    controller_.onOtherDeviceCapture(device_, 15);
    ASSERT_TRUE(controller_.started());
    // 100 ms lies well inside the panel's delay, so the stop comes while the showing is still
    // pending and has to call it off.
    QTest::qWait(100);
    controller_.onStopCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
    QTest::qWait(900);  // well past the 0.5 s the panel waits for
    EXPECT_TRUE(watcher.shownAtMs.empty());
    EXPECT_EQ(display_.progressPanel(), nullptr);
}

TEST_F(TrayDisplayTest, ALongerCaptureShowsThePanelAfterItsDelayWithTheFigures) {
    ShowWatcher watcher;
    controller_.onOtherDeviceCapture(device_, 15);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.shownAtMs.empty(); }, 5000));
    // The delay is 0.5 s; 450 leaves 50 ms for a timer that fires a little early.
    EXPECT_GE(watcher.shownAtMs.front(), 450);
    PallexProgressPanel* panel = display_.progressPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), "Zigbee (Stick): Capturing on Channel 15");
    EXPECT_TRUE(panel->canStop());

    // A burst of frames: the panel catches up with the last figure although it redraws at most ten times a
    // second.
    device_->playFrames(40);
    // The opening bracket closes the number, so "Frames: 400 (" would not pass for 40. What
    // follows it is left open.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->message().startsWith("Frames: 40 ("); }, 5000))
        << panel->message().toStdString();
    EXPECT_EQ(panel->progress(), -1);  // no limit: an indeterminate bar

    QTest::mouseClick(panel->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(display_.progressPanel(), nullptr);
    // Counted over the whole capture: the redraws for new figures must not show the panel a second
    // time.
    EXPECT_EQ(watcher.shownAtMs.size(), 1u);
}

TEST_F(TrayDisplayTest, CancelOnThePanelCancelsTheCapture) {
    controller_.onOtherDeviceCapture(device_, 11);
    ASSERT_TRUE(QTest::qWaitFor([&] { return display_.progressPanel() != nullptr; }, 5000));
    QTest::mouseClick(display_.progressPanel()->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(controller_.userCanceled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
    // An empty folder is what tells a cancel from a stop, which leaves the capture's file there.
    EXPECT_TRUE(QDir(out_.path()).isEmpty());
}

TEST(TrayDisplayIcon, AShortTextFillsTheSquareIconALongOneIsLeftToTheToolTip) {
    // Trays scale every icon into a square: a wider image would shrink the text past reading.
    const QImage bare = TrayDisplay::renderStatusIcon({}, Qt::black);
    const QImage number = TrayDisplay::renderStatusIcon("149", Qt::black);
    const QImage wide = TrayDisplay::renderStatusIcon("36 (80 MHz)", Qt::black);
    for (const QImage* image : {&bare, &number, &wide}) EXPECT_EQ(image->size(), QSize(22, 22));
    EXPECT_TRUE(TrayDisplay::statusTextFitsIcon("149"));
    EXPECT_FALSE(TrayDisplay::statusTextFitsIcon("36 (80 MHz)"));
    EXPECT_EQ(wide, bare) << "the glyph alone";
    EXPECT_NE(number, bare);
    // Legible: the digits stand at least 7 px tall (a 10 px font or more).
    int top = 22, bottom = -1;
    // Finds the first and last row with ink. Rows 7 to 13, for instance, give 13 - 7 + 1 = 7 and
    // just pass; an image without ink keeps 22 and -1, gives -22 and fails.
    for (int y = 0; y < 22; ++y) {
        for (int x = 0; x < 22; ++x) {
            // More than half opaque: the faint edge of smoothed digits does not count towards
            // their height.
            if (qAlpha(number.pixel(x, y)) > 128) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    EXPECT_GE(bottom - top + 1, 7);

    // The recording mark: red in the top right corner, over the glyph or the text.
    const QImage recording = TrayDisplay::renderStatusIcon({}, Qt::black, 1.0, true);
    // A pixel well inside the mark, clear of its smoothed edge; the same one is read from the
    // unmarked image below for comparison.
    const QColor corner = recording.pixelColor(17, 4);
    EXPECT_GT(corner.red(), 200);
    EXPECT_LT(corner.green(), 80);
    EXPECT_LT(bare.pixelColor(17, 4).red(), 80) << "no mark without a capture";
}

TEST_F(TrayDisplayTest, TheGlyphTakesThePanelsTextColourWhenThePaletteChanges) {
    // The colour of the icon's opaque pixels, and how many there are.
    auto ink = [this] {
        const QImage image = display_.statusItem().icon().pixmap(22, 22).toImage();
        int opaque = 0;
        QColor colour;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Partly transparent edge pixels can carry rounded colour values, so the exact
                // comparison below uses fully opaque ones. The last one found gives the colour;
                // with none it stays invalid, which is why the count is checked first.
                if (image.pixelColor(x, y).alpha() == 255) {
                    ++opaque;
                    colour = image.pixelColor(x, y);
                }
            }
        }
        return std::pair(opaque, colour);
    };
    set(PreferenceKey::DisplayChannel, false);
    set(PreferenceKey::DisplayChannelWidth, false);
    // The palette belongs to the whole application and is put back at the end, or later tests
    // would draw with the last colour.
    const QPalette original = QGuiApplication::palette();
    // Two colours in turn, since an icon drawn in one fixed colour could match one of them by
    // chance.
    for (const QColor& text : {QColor(Qt::white), QColor(0x20, 0x20, 0x20)}) {
        QPalette panel = original;
        panel.setColor(QPalette::WindowText, text);
        QGuiApplication::setPalette(panel);
        QCoreApplication::processEvents();
        const auto [opaque, colour] = ink();
        EXPECT_GT(opaque, 10) << "the glyph is drawn";
        EXPECT_EQ(colour.rgb(), text.rgb());
    }
    QGuiApplication::setPalette(original);
}

TEST_F(TrayDisplayTest, DuringACaptureTheIconIsMarkedAndClosingThePanelAsksWhetherToStop) {
    EXPECT_FALSE(display_.showsRecordingMark());
    controller_.onOtherDeviceCapture(device_, 15);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 10000));
    // Running is not enough: the panel appears after its own delay, and the key press below needs
    // it visible.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return display_.progressPanel() != nullptr && display_.progressPanel()->isVisible(); }, 5000));
    PallexProgressPanel* panel = display_.progressPanel();
    const QString source = QStringLiteral("Zigbee (Stick): Capturing on Channel 15");
    EXPECT_TRUE(display_.showsRecordingMark());
    EXPECT_EQ(display_.statusItem().toolTip(), QStringLiteral("Pallex \u2014 ") + source);
    EXPECT_EQ(panel->source(), source) << "the body names the source too, as titles get cut off";
    device_->playFrames(12);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->message().startsWith("Frames: 12 ("); }, 5000));

    // Esc closes the panel as the window's close button does: "Keep Capturing" lets the capture go on.
    presenter_.button = 1;
    QTest::keyClick(panel, Qt::Key_Escape);
    ASSERT_EQ(presenter_.questions.size(), 1u);
    // Refers into the vector, which may move its elements when the second question is added, so it
    // is not used after that.
    const Alert& question = presenter_.questions[0];
    EXPECT_EQ(question.messageText, QStringLiteral("Stop the capture?"));
    EXPECT_EQ(question.buttons, QStringList({"Stop Capture", "Keep Capturing"}));
    EXPECT_FALSE(panel->isVisible());
    // A stop would take effect some time after the click; the wait gives a wrongly started one
    // time to show.
    QTest::qWait(300);
    EXPECT_TRUE(controller_.started());
    EXPECT_TRUE(display_.showsRecordingMark());

    // Closed again (shown by hand here): "Stop Capture" ends the capture and its file is delivered.
    panel->show();
    // Set before close(), because the question is asked and answered inside that call.
    presenter_.button = 0;
    panel->close();
    EXPECT_EQ(presenter_.questions.size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(display_.showsRecordingMark());
    EXPECT_EQ(display_.statusItem().toolTip(), QStringLiteral("Pallex"));
    // One file here against the empty folder after a cancel.
    EXPECT_EQ(QDir(out_.path()).entryList(QDir::Files).size(), 1) << "the capture was kept, not cancelled";
}

TEST_F(TrayDisplayTest, MenuCommandsReachTheirHandlersAndNamesAreShownAsTheyAre) {
    std::vector<int> panes;
    StatusMenu::Handlers handlers;
    handlers.showSettings = [&](int pane) { panes.push_back(pane); };
    const QList<QVariantMap> sensors = {
        {{"name", "R&D"}, {"address", "10.0.0.1"}, {"favorite", true}, {"uuid", "u1"}, {"type", "generic"}}};
    StatusMenu menu(controller_, Preferences::standard(), {[&] { return sensors; }, {}, {}}, handlers);
    // Stands in for opening the menu: the sensor item looked up below is there once this signal
    // has been handled.
    emit menu.menu()->aboutToShow();
    QAction* settings = nullptr;
    QAction* stop = nullptr;
    QAction* sensor = nullptr;
    // Searched by the text as the menu holds it. A single "&" would mark a shortcut letter and
    // vanish from view, so "R&D" has to be stored as "R&&D".
    for (QAction* action : menu.menu()->actions()) {
        if (action->text() == QStringLiteral("Settings\u2026")) settings = action;
        if (action->text() == QStringLiteral("Stop Capture")) stop = action;
        if (action->text() == QStringLiteral("R&&D")) sensor = action;
    }
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(stop, nullptr);
    ASSERT_NE(sensor, nullptr);
    EXPECT_FALSE(stop->isVisible());
    EXPECT_EQ(sensor->toolTip(), "10.0.0.1");
    settings->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(panes, std::vector<int>({0}));

    controller_.onOtherDeviceCapture(device_, 11);
    ASSERT_TRUE(controller_.started());
    // The settings and stop pointers are used again after this second opening, so those two
    // actions must survive a refresh; the sensor's pointer is not touched any more.
    emit menu.menu()->aboutToShow();
    EXPECT_TRUE(stop->isVisible());
    EXPECT_FALSE(settings->isEnabled());
}

}  // namespace
}  // namespace pallex::test
