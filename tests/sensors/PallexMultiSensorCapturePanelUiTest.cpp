// The multi-sensor capture panel on the offscreen platform: the background check (duplicates, one machine
// under two names resolved by the system), the start button, the cells, the band change and the packet size.
// Test main thread.
#include "sensors/ui/PallexMultiSensorCapturePanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/PallexSensors.h"

namespace pallex {
namespace {

using Panel = PallexMultiSensorCapturePanel;
namespace Key = PreferenceKey;

// The tests build capture entries as variant maps, open the panel on them and compare its entries,
// widgets and stored preferences after each edit. Opening the panel and editing a cell start a
// check in the background, whose result arrives through configurationChecked. The helpers open and
// checkAfter wait for that signal, so assertions after them see a finished verdict. The
// preferences and the three sensors belong to the fixture and are new for each test. The last two
// tests leave this path: one runs the panel modally, the other destroys it while checks are under
// way.
QVariantMap entry(const QVariantMap& sensor, const QString& interface, const QString& band = "2.4 / 5 GHz",
                  const QString& number = "1", const QString& frequency = "2412",
                  const QString& width = "20 MHz") {
    return {{"sensor", sensor},        {"interface", interface},        {"band", band},
            {"channelNumber", number}, {"channelFrequency", frequency}, {"channelWidth", width}};
}

// Sensors 0 and 1 are one machine under two names, and sensor 2 has the same address on port 2222.
// The tests refer to them by these indexes.
class PallexMultiSensorCapturePanelUiTest : public ::testing::Test {
protected:
    PallexMultiSensorCapturePanelUiTest() {
        prefs_.registerDefaults(MachineDefaults{"/home/ada/Desktop", std::nullopt, false});
        // One machine under two names (the system resolves both to 127.0.0.1), and a sensor on another port.
        sensors_.addSensorWithName("Lab", "localhost", std::nullopt, 0);
        sensors_.addSensorWithName("Lab IP", "127.0.0.1", std::nullopt, 1);
        sensors_.addSensorWithName("Roof", "127.0.0.1", 2222, 2);
    }
    // The checks run in the global thread pool. Waiting here, before the members are destroyed,
    // keeps a late one from outliving the sensors and preferences.
    ~PallexMultiSensorCapturePanelUiTest() override { QThreadPool::globalInstance()->waitForDone(); }

    // The result is dereferenced unchecked, so the index must be that of a registered sensor.
    QVariantMap sensor(int index) { return *sensors_.sensorAtIndex(index); }

    std::unique_ptr<Panel> open(const QVariantList& sources) {
        auto panel = std::make_unique<Panel>(sensors_, prefs_, sources);
        // The spy is connected before the panel is shown, so the first check cannot report
        // unnoticed. The wait runs the event loop, through which the verdict arrives.
        QSignalSpy checked(panel.get(), &Panel::configurationChecked);
        panel->show();
        // An ASSERT would not compile here, as it returns without a value and this helper returns
        // the panel.
        EXPECT_TRUE(checked.wait(10000)) << "the first check never reported";
        return panel;
    }
    // Runs an edit and waits for the check it starts.
    static void checkAfter(Panel& panel, const std::function<void()>& edit) {
        // The spy has to exist before the edit, and it is new for each call, so a signal from an
        // earlier check does not count.
        QSignalSpy checked(&panel, &Panel::configurationChecked);
        edit();
        ASSERT_TRUE(checked.wait(10000)) << "no check after the edit";
    }
    static QComboBox* menu(const Panel& panel, int row, const QString& column) {
        // The cast gives null for a cell that is not a pop-up.
        return qobject_cast<QComboBox*>(panel.cell(row, column));
    }
    // Chooses the item as the user does: the pop-up's activation.
    static void choose(QComboBox* box, int index) {
        // Setting the index in code does not make a combo box emit activated, which it keeps for a
        // choice by the user, so the signal is emitted by hand.
        box->setCurrentIndex(index);
        emit box->activated(index);
    }

    // The order matters: the preferences file lies in the directory and the sensors use the
    // preferences, and destruction runs the other way round.
    QTemporaryDir dir_;
    Preferences prefs_{dir_.filePath("pallex.conf")};
    PallexSensors sensors_{prefs_, nullptr, nullptr};
};

TEST_F(PallexMultiSensorCapturePanelUiTest, ChecksTheConfigurationAndEnablesStartForAValidOneOfTwoOrMore) {
    const struct {
        const char* what;
        QList<std::pair<int, QString>> rows;  // sensor index, interface
        QString problem;
    } cases[] = {
        {"one row is valid but not enough", {{0, ""}}, ""},
        {"one sensor, two automatic interfaces",
         {{0, ""}, {0, ""}},
         "Only one interface can be set to \"Automatic\" when using the same sensor (Lab)."},
        {"one sensor, one interface twice",
         {{0, "wlan0"}, {1, "wlan1"}, {0, "wlan0"}},
         "Duplicate sensor (Lab) and interface name (wlan0)."},
        {"one sensor, two interfaces", {{0, "wlan0"}, {0, "wlan1"}}, ""},
        {"one machine by name and by address",
         {{0, "wlan0"}, {1, "wlan0"}},
         "Lab and Lab IP have the same sensor address (127.0.0.1)."},
        {"one machine, two interfaces", {{0, "wlan0"}, {1, "wlan1"}}, ""},
        {"same address, another port", {{1, "wlan0"}, {2, "wlan0"}}, ""},
    };
    // A clash needs the same machine, port and interface. Lab and Lab IP both on wlan0 clash; Lab
    // IP and Roof on wlan0 do not, because their ports differ. In the case with three rows the
    // duplicates are the first and the last, so comparing neighbours would not find them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantList sources;
        for (const auto& [index, interface] : c.rows) sources.append(entry(sensor(index), interface));
        const auto panel = open(sources);
        EXPECT_EQ(panel->invalidConfiguration(), !c.problem.isEmpty());
        EXPECT_EQ(panel->invalidConfigurationMessage(), c.problem);
        // A valid configuration is not enough: one row gives no problem text, yet the button stays
        // disabled until there are two.
        EXPECT_EQ(panel->startCaptureButton()->isEnabled(), c.problem.isEmpty() && c.rows.size() > 1);
        EXPECT_EQ(panel->errorLabel()->isVisible(), !c.problem.isEmpty());
        EXPECT_EQ(panel->errorLabel()->text(), c.problem.isEmpty() ? QString() : "⚠️ " + c.problem);
    }
}

TEST_F(PallexMultiSensorCapturePanelUiTest, EditingACellUpdatesItsEntryAndChecksAgain) {
    // Both names lead to one machine and both rows use wlan0, so the panel starts out invalid and
    // the edit below has something to repair.
    const auto panel = open({entry(sensor(0), "wlan0"), entry(sensor(1), "wlan0")});
    ASSERT_TRUE(panel->invalidConfiguration());

    // Typing another interface, ended with Return: the entry takes it trimmed, the panel stays open.
    auto* field = qobject_cast<QLineEdit*>(panel->cell(1, "interface"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), "Automatic");
    field->setFocus();
    // Setting the text does not end the editing; the Return key does, and that is what must start
    // the check.
    field->setText("  wlan1 ");
    checkAfter(*panel, [&] { QTest::keyClick(field, Qt::Key_Return); });
    EXPECT_TRUE(panel->isVisible()) << "Return ends the editing, it does not start the capture";
    EXPECT_EQ(panel->sources()[1].toMap()["interface"], "wlan1");
    EXPECT_FALSE(panel->invalidConfiguration());
    EXPECT_TRUE(panel->startCaptureButton()->isEnabled());

    // The sensor pop-up: the registry's sensors, the entry's selected, its address as tooltip.
    QComboBox* sensorMenu = menu(*panel, 1, "sensor");
    ASSERT_EQ(sensorMenu->count(), 3);
    EXPECT_EQ(sensorMenu->currentText(), "Lab IP");
    EXPECT_EQ(sensorMenu->toolTip(), "127.0.0.1");
    // Index 0 is Lab, which row 0 uses as well. The rows stay valid because their interfaces are
    // wlan0 and wlan1.
    checkAfter(*panel, [&] { choose(sensorMenu, 0); });
    EXPECT_EQ(panel->sources()[1].toMap()["sensor"].toMap(), sensor(0));
    EXPECT_EQ(sensorMenu->toolTip(), "localhost");
    EXPECT_FALSE(panel->invalidConfiguration()) << "the same sensor on wlan0 and wlan1";

    // A channel: its number and frequency are stored.
    QComboBox* channels = menu(*panel, 0, "channelNumber");
    // The search matches the whole title, so the DFS mark is part of it, while the entry stores
    // the bare number.
    const int index52 = channels->findText("52 (DFS)");
    ASSERT_GE(index52, 0);
    checkAfter(*panel, [&] { choose(channels, index52); });
    EXPECT_EQ(panel->sources()[0].toMap()["channelNumber"], "52");
    // A 5 GHz channel lies at 5000 + 5 × number MHz, so channel 52 is at 5260.
    EXPECT_EQ(panel->sources()[0].toMap()["channelFrequency"], "5260");
}

// When the new band does not offer the old channel or width, the entry must fall back to channel 1
// and 20 MHz. Channel 1 differs by band: 5955 MHz in 6 GHz, 2412 MHz in 2.4 GHz. The band field of
// a case is the index in the pop-up, 0 for 2.4 / 5 GHz and 1 for 6 GHz.
TEST_F(PallexMultiSensorCapturePanelUiTest, ABandChangeMovesTheChannelAndAWidthNotOfferedThere) {
    const struct {
        const char* what;
        QVariantMap start;
        int band;
        QString number, frequency, width;
    } cases[] = {
        {"2.4 GHz channel 14 to 6 GHz", entry(sensor(0), "", "2.4 / 5 GHz", "14", "2484"), 1, "1", "5955",
         "20 MHz"},
        {"5 GHz channel 36 to 6 GHz: not a 6 GHz number", entry(sensor(0), "", "2.4 / 5 GHz", "36", "5180"),
         1, "1", "5955", "20 MHz"},
        {"a 320 MHz set back to 2.4 / 5 GHz",
         entry(sensor(0), "", "6 GHz", "1", "5955", "320 MHz (5945-6265 MHz)"), 0, "1", "2412", "20 MHz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second row is only company for the first. The test waits for the check but does not
        // look at its verdict.
        const auto panel = open({c.start, entry(sensor(1), "")});
        checkAfter(*panel, [&] { choose(menu(*panel, 0, "band"), c.band); });
        const QVariantMap edited = panel->sources()[0].toMap();
        EXPECT_EQ(edited["band"], c.band == 1 ? "6 GHz" : "2.4 / 5 GHz");
        EXPECT_EQ(edited["channelNumber"], c.number);
        EXPECT_EQ(edited["channelFrequency"], c.frequency);
        EXPECT_EQ(edited["channelWidth"], c.width);
        // The stored entry and the refilled pop-ups are compared separately, as one could change
        // without the other.
        EXPECT_EQ(menu(*panel, 0, "channelNumber")->currentData().toString(), c.number);
        EXPECT_EQ(menu(*panel, 0, "channelWidth")->currentText(), c.width);
        EXPECT_EQ(menu(*panel, 0, "channelWidth")->itemText(0), "20 MHz");
    }
}

TEST_F(PallexMultiSensorCapturePanelUiTest, ChannelMenusMarkDfsAndPreferredScanningChannels) {
    QComboBox menu;
    Panel::populateMenu(&menu, "2.4 / 5 GHz");
    QStringList titles;
    for (int i = 0; i < menu.count(); ++i) titles << menu.itemText(i);
    // The separator counts as an item with an empty title. The sum is 14 channels in 2.4 GHz, the
    // separator, then 36 to 64 (8), 100 to 144 (12) and 149 to 177 (8), 43 in all.
    EXPECT_EQ(titles.size(), 14 + 1 + 8 + 12 + 8) << "a separator between 2.4 and 5 GHz";
    // The role after UserRole holds the frequency. Index 13 is channel 14, which lies outside the
    // 5 MHz spacing of the channels before it.
    EXPECT_EQ(menu.itemData(13, Qt::UserRole + 1).toInt(), 2484);
    // The marked channels are 52 to 64 (4) and 100 to 144 (12). 48 and 149, checked below, are
    // their unmarked neighbours.
    EXPECT_EQ(titles.filter("(DFS)").size(), 16);
    EXPECT_TRUE(titles.contains("52 (DFS)"));
    EXPECT_TRUE(titles.contains("144 (DFS)"));
    EXPECT_TRUE(titles.contains("48"));
    EXPECT_TRUE(titles.contains("149"));

    // The same menu is filled again, so the counts below also show that the old items were
    // removed.
    Panel::populateMenu(&menu, "6 GHz");
    titles.clear();
    for (int i = 0; i < menu.count(); ++i) titles << menu.itemText(i);
    // The numbers run from 1 to 233 in steps of 4, which makes 59. Every fourth one from 5 to 229
    // is a preferred scanning channel, which makes 15.
    EXPECT_EQ(titles.size(), 59);
    EXPECT_EQ(titles.filter("(PSC)").size(), 15);
    EXPECT_EQ(titles[1], "5 (PSC)");
    EXPECT_EQ(menu.itemData(1, Qt::UserRole + 1).toInt(), 5975);
    EXPECT_EQ(titles.last(), "233");
}

TEST_F(PallexMultiSensorCapturePanelUiTest, RowsAreAddedAndRemovedAndTheLastOneStays) {
    const auto panel = open({entry(sensor(1), "wlan0")});
    EXPECT_FALSE(panel->cell(0, "remove")->isEnabled()) << "the only row";
    checkAfter(*panel, [&] { panel->addSourceButton()->click(); });
    ASSERT_EQ(panel->sources().size(), 2);
    // A new row starts with the first registered sensor, an automatic interface and the default
    // channel, whatever the row above it holds.
    EXPECT_EQ(panel->sources()[1].toMap(), entry(sensor(0), ""));
    EXPECT_TRUE(panel->cell(0, "remove")->isEnabled());
    EXPECT_TRUE(panel->startCaptureButton()->isEnabled());

    // The cell is looked up again after the row was added. Removing row 0 leaves the added row,
    // which moves up to index 0, as its sensor shows.
    checkAfter(*panel, [&] { qobject_cast<QPushButton*>(panel->cell(0, "remove"))->click(); });
    ASSERT_EQ(panel->sources().size(), 1);
    EXPECT_EQ(panel->sources()[0].toMap()["sensor"].toMap(), sensor(0));
    EXPECT_FALSE(panel->cell(0, "remove")->isEnabled());
    EXPECT_FALSE(panel->startCaptureButton()->isEnabled());
}

TEST_F(PallexMultiSensorCapturePanelUiTest, PacketSizeIsClampedAndStoredAndTheLimitIsASetting) {
    // The size is stored before the panel opens, because the field is filled from it.
    prefs_.setInteger(Key::MultiSourceMaxPacketSize, 1500);
    const auto panel = open({entry(sensor(0), "")});
    EXPECT_EQ(panel->packetSizeTextField()->text(), "1500");
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {{"10", "32"}, {"70000", "65535"}, {"", "65535"}, {"0", "65535"}, {"2048", "2048"}};
    // The cases share one panel and depend on their order: empty and 0 show 65535 because the case
    // before them stored it. 10 is raised to 32 and 70000 lowered to 65535.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        panel->packetSizeTextField()->setText(c.typed);
        panel->validatePacketSize();
        EXPECT_EQ(panel->packetSizeTextField()->text(), c.shown) << "empty and 0 take the stored size";
        EXPECT_EQ(prefs_.integerForKey(Key::MultiSourceMaxPacketSize), QString(c.shown).toLongLong());
    }
    EXPECT_FALSE(panel->limitPacketSizeCheckBox()->isChecked());
    panel->limitPacketSizeCheckBox()->click();
    EXPECT_TRUE(prefs_.boolForKey(Key::MultiSourceLimitPacketSize));
    panel->limitPacketSizeCheckBox()->click();
    EXPECT_FALSE(prefs_.boolForKey(Key::MultiSourceLimitPacketSize));
}

TEST_F(PallexMultiSensorCapturePanelUiTest, StartReturnsTheEditedEntriesAndCancelNothing) {
    const QVariantList sources{entry(sensor(0), "wlan0"), entry(sensor(0), "wlan1")};
    // Panel::run blocks in its own event loop until the panel closes. The timer is set beforehand
    // and fires inside that loop, where the panel is the active modal widget.
    QTimer::singleShot(0, [] {
        auto* panel = qobject_cast<Panel*>(QApplication::activeModalWidget());
        ASSERT_NE(panel, nullptr);
        panel->packetSizeTextField()->setText("9");
        QSignalSpy checked(panel, &Panel::configurationChecked);
        panel->addSourceButton()->click();
        // Adding the row starts a new check, and the capture is started only after its verdict.
        // Three rows of one sensor are valid here, since only the added one is automatic.
        ASSERT_TRUE(checked.wait(10000));
        panel->onStartCapture();
    });
    const std::optional<QVariantList> started = Panel::run(sensors_, prefs_, sources);
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(started->size(), 3);
    // The entries passed in come back unchanged and in order; the third is the row added while the
    // panel was open.
    EXPECT_EQ(started->mid(0, 2), sources);
    EXPECT_EQ(prefs_.integerForKey(Key::MultiSourceMaxPacketSize), 32) << "start validates the size";

    QTimer::singleShot(0, [] {
        auto* panel = qobject_cast<Panel*>(QApplication::activeModalWidget());
        ASSERT_NE(panel, nullptr);
        // Escape closes the panel as Cancel does, and run then returns no list, not an empty one.
        QTest::keyClick(panel, Qt::Key_Escape);
    });
    EXPECT_EQ(Panel::run(sensors_, prefs_, sources), std::nullopt);
}

TEST_F(PallexMultiSensorCapturePanelUiTest, AVerdictForAClosedPanelIsDropped) {
    // Checks still under way when the panel goes must not reach it.
    for (int i = 0; i < 20; ++i) {
        auto panel = std::make_unique<Panel>(
            sensors_, prefs_, QVariantList{entry(sensor(0), "wlan0"), entry(sensor(1), "wlan0")});
        // The check is started and nobody waits for it: the panel goes at once. Twenty rounds give
        // the worker threads different moments at which to finish.
        panel->checkConfiguration();
        panel.reset();
    }
    // The pool must be empty first, so that each verdict has been posted before the event loop
    // runs.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);  // the posted verdicts run here, against panels that are gone
    SUCCEED();
}

}  // namespace
}  // namespace pallex
