// The tray's display and menu widgets on the offscreen platform: the progress panel, its delayed show around
// a real device capture (the controller with a scripted device), the status icon image, and the menu's
// routing of commands.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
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
        qApp->installEventFilter(this);
        clock.start();
    }
    ~ShowWatcher() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<PallexProgressPanel*>(watched) != nullptr) {
            shownAtMs.push_back(clock.elapsed());
        }
        return false;
    }
    QElapsedTimer clock;
    std::vector<qint64> shownAtMs;
};

class TrayDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        Preferences::standard().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        set(PreferenceKey::CaptureFilesLocation, out_.path());
        set(PreferenceKey::ShowCaptureCompleteNotification, false);
        set(PreferenceKey::FirstTimeCapture, false);
        device_->setReady(true);
        display_.setController(&controller_);
    }
    void TearDown() override {
        if (controller_.started()) controller_.onStopCapture();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
        controller_.waitForDeviceCaptureEnd();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        Preferences::standard().clearOverrides();
    }
    static void set(const char* key, const QVariant& value) {
        Preferences::standard().setOverride(key, value);
    }

    QTemporaryDir out_;
    QuietPresenter presenter_;
    TrayDisplay display_{Preferences::standard()};
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    std::shared_ptr<ScriptedCaptureDevice> device_ =
        std::make_shared<ScriptedCaptureDevice>(QStringLiteral("Stick"));
};

TEST(PallexProgressPanel, DrawsWhatItIsGivenAndStopFollowsCanStop) {
    PallexProgressPanel panel;
    EXPECT_TRUE(panel.canStop());
    EXPECT_EQ(panel.progress(), -1);
    panel.setProgress(42.5);
    EXPECT_DOUBLE_EQ(panel.progress(), 42.5);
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
    EXPECT_GE(watcher.shownAtMs.front(), 450);
    PallexProgressPanel* panel = display_.progressPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), "Zigbee (Stick): Capturing on Channel 15");
    EXPECT_TRUE(panel->canStop());

    // A burst of frames: the panel catches up with the last figure although it redraws at most ten times a
    // second.
    device_->playFrames(40);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->message().startsWith("Frames: 40 ("); }, 5000))
        << panel->message().toStdString();
    EXPECT_EQ(panel->progress(), -1);  // no limit: an indeterminate bar

    QTest::mouseClick(panel->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(display_.progressPanel(), nullptr);
    EXPECT_EQ(watcher.shownAtMs.size(), 1u);
}

TEST_F(TrayDisplayTest, CancelOnThePanelCancelsTheCapture) {
    controller_.onOtherDeviceCapture(device_, 11);
    ASSERT_TRUE(QTest::qWaitFor([&] { return display_.progressPanel() != nullptr; }, 5000));
    QTest::mouseClick(display_.progressPanel()->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(controller_.userCanceled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
    EXPECT_TRUE(QDir(out_.path()).isEmpty());
}

TEST(TrayDisplayIcon, TheTextIsDrawnRightOfTheGlyph) {
    const QImage bare = TrayDisplay::renderStatusIcon({}, Qt::black);
    const QImage titled = TrayDisplay::renderStatusIcon("36 (80 MHz)", Qt::black);
    EXPECT_EQ(bare.size(), QSize(22, 22));
    EXPECT_EQ(titled.height(), 22);
    EXPECT_GT(titled.width(), 50);
    // Something is drawn in the text's area, in the icon's one colour.
    bool inked = false;
    for (int x = 24; x < titled.width() && !inked; ++x) {
        for (int y = 0; y < titled.height() && !inked; ++y) inked = qAlpha(titled.pixel(x, y)) > 0;
    }
    EXPECT_TRUE(inked);
}

TEST_F(TrayDisplayTest, MenuCommandsReachTheirHandlersAndNamesAreShownAsTheyAre) {
    std::vector<int> panes;
    StatusMenu::Handlers handlers;
    handlers.showSettings = [&](int pane) { panes.push_back(pane); };
    const QList<QVariantMap> sensors = {
        {{"name", "R&D"}, {"address", "10.0.0.1"}, {"favorite", true}, {"uuid", "u1"}, {"type", "generic"}}};
    StatusMenu menu(controller_, Preferences::standard(), {[&] { return sensors; }, {}, {}}, handlers);
    emit menu.menu()->aboutToShow();
    QAction* settings = nullptr;
    QAction* stop = nullptr;
    QAction* sensor = nullptr;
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
    emit menu.menu()->aboutToShow();
    EXPECT_TRUE(stop->isVisible());
    EXPECT_FALSE(settings->isEnabled());
}

}  // namespace
}  // namespace pallex::test
