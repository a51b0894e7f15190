// The script panel with real Python scripts on the offscreen platform: the remembered list and its
// cleaning, the output file beside the capture, the alerts (no output, failure, missing script) and their
// suppression, and stopping. Alerts are answered by a recording presenter. Test main thread.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <vector>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "sharing/ui/PallexScriptPanel.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using test::RecordingPresenter;

// Drives a real script panel with Python scripts as child processes and checks what a run leaves
// in the text view, in the file beside the capture, in the preferences and in the recorded alerts.
// Each test stores a script list or queues a choice, opens the panel and starts runs through its
// buttons or slots. Outcomes arrive through the event loop, so the tests wait for runFinished or
// poll the panel's state. The chooser and the presenter answer in place of a person, and the files
// live in a temporary folder.
class PallexScriptPanelUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // The space in the name would show a path that was split on its way to the script. The
        // scripts use only the path, so the content need not be a capture.
        capture_ = dir_.filePath(QStringLiteral("Capture 1.pcapng"));
        QFile capture(capture_);
        ASSERT_TRUE(capture.open(QIODevice::WriteOnly));
        capture.write("not really a capture");
    }
    QString script(const QString& name, const QString& body) {
        return test::writeFile(dir_.filePath(name), body.toUtf8());
    }
    std::unique_ptr<PallexScriptPanel> makePanel() {
        auto panel = std::make_unique<PallexScriptPanel>(capture_, preferences_, presenter_);
        // Hands out the queued paths in order and counts how often it was asked; an empty queue
        // answers like a cancelled dialog. It captures the fixture, so a panel must not outlive
        // it.
        panel->setScriptChooser([this]() -> std::optional<QString> {
            ++choices_;
            if (toChoose_.empty()) return std::nullopt;
            QString next = toChoose_.front();
            toChoose_.pop_front();
            return next;
        });
        return panel;
    }
    // Runs the selected script and waits until its outcome is handled.
    void runAndWait(PallexScriptPanel& panel) {
        // Has to exist before the click. wait() reports only signals that arrive while it runs, so
        // this helper suits runs whose outcome comes through the event loop, not one reported from
        // within the click.
        QSignalSpy finished(&panel, &PallexScriptPanel::runFinished);
        panel.runButton()->click();
        ASSERT_TRUE(finished.wait(15000));
    }
    QString output() const {
        QFile file(capture_ + QStringLiteral(".out"));
        // A marker for a missing file, which an empty text could not tell from a file without
        // content.
        if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("<none>");
        return QString::fromUtf8(file.readAll());
    }
    QStringList storedList() const {
        // Read from the preferences and not from the pop-up, so the tests see what is remembered.
        QStringList list;
        for (const QVariant& v : preferences_.arrayForKey(PreferenceKey::ScriptList))
            list.append(v.toString());
        return list;
    }

    QTemporaryDir dir_;
    QString capture_;
    // Must stay below dir_: members are initialised in the order of their declaration, and this
    // one already needs the folder's path.
    Preferences preferences_{dir_.filePath(QStringLiteral("pallex.conf"))};
    RecordingPresenter presenter_;
    std::deque<QString> toChoose_;
    int choices_ = 0;
};

TEST_F(PallexScriptPanelUiTest, OutputGoesBesideTheCaptureAndASecondRunReplacesIt) {
    const QString counter = dir_.filePath(QStringLiteral("runs"));
    // Each run adds one byte to the counter file, and its size before that plus one is the number
    // of the run: no file gives 1, one byte gives 2, two bytes give 3. Old output left in place is
    // thereby told from a new run. arg() fills in all three %1 at once.
    const QString printer =
        script(QStringLiteral("count.py"),
               QStringLiteral("import sys, os\n"
                              "runs = os.path.getsize(%1) + 1 if os.path.exists(%1) else 1\n"
                              "open(%1, 'a').write('x')\n"
                              "print('run', runs, 'on', os.path.basename(sys.argv[1]))\n")
                   .arg(QStringLiteral("'") + counter + QStringLiteral("'")));
    preferences_.setBool(PreferenceKey::ScriptPanelAutoClose, false);
    toChoose_.push_back(printer);
    auto panel = makePanel();
    // Created before the panel is shown, because with no known script showing it leads straight to
    // a run.
    QSignalSpy finished(panel.get(), &PallexScriptPanel::runFinished);
    panel->showPanelWithTitle(
        QStringLiteral("Run Script"));  // no scripts known: the open panel, then the run
    EXPECT_EQ(choices_, 1);
    // The end of the script is handled only in the event loop, so the running state can be seen
    // here however fast the script is.
    EXPECT_EQ(panel->runButton()->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(panel->activityIndicator()->isVisible());
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_EQ(output(), QStringLiteral("run 1 on Capture 1.pcapng\n"));
    EXPECT_EQ(panel->runButton()->text(), QStringLiteral("Launch"));
    EXPECT_FALSE(panel->activityIndicator()->isVisible());
    EXPECT_EQ(preferences_.stringForKey(PreferenceKey::LastUsedScript), printer);
    EXPECT_TRUE(panel->isVisible());  // auto-close is off

    runAndWait(*panel);
    // Just the second line: the file was replaced, not appended to.
    EXPECT_EQ(output(), QStringLiteral("run 2 on Capture 1.pcapng\n"));
    EXPECT_TRUE(presenter_.alerts.empty());

    // Auto-close never takes output away before it is read: the panel stays until dismissed.
    preferences_.setBool(PreferenceKey::ScriptPanelAutoClose, true);
    runAndWait(*panel);
    EXPECT_EQ(output(), QStringLiteral("run 3 on Capture 1.pcapng\n"));
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(PallexScriptPanelUiTest, TheListForgetsDeletedScriptsNeverDuplicatesAndCanBeCleared) {
    const QString first = script(QStringLiteral("first.py"), QStringLiteral("print('1')\n"));
    const QString second = script(QStringLiteral("second.py"), QStringLiteral("print('2')\n"));
    const QString gone = dir_.filePath(QStringLiteral("deleted.py"));
    // The missing script sits in the middle and the last one used at the end, so neither the
    // cleaning nor the preselection can pass by merely taking the first entry.
    preferences_.setObject(PreferenceKey::ScriptList, QVariantList{first, gone, second});
    preferences_.setString(PreferenceKey::LastUsedScript, second);
    auto panel = makePanel();
    panel->showPanelWithTitle(QStringLiteral("Run Script"));
    // Scripts are left after the cleaning, so the panel opens without asking for one.
    EXPECT_EQ(choices_, 0);
    EXPECT_EQ(storedList(), (QStringList{first, second}));
    EXPECT_EQ(panel->selectedScript(), second);  // the last one run is preselected
    QComboBox* popUp = panel->scriptsPopUpButton();
    ASSERT_EQ(popUp->count(), 5);  // two scripts, a separator, "Choose…", "Clear"
    // The separator counts as an item: the scripts are 0 and 1, the separator is 2, and the two
    // commands follow.
    EXPECT_EQ(popUp->itemText(3), QStringLiteral("Choose\u2026"));
    EXPECT_EQ(popUp->itemText(4), QStringLiteral("Clear"));

    // Adding one that is already known runs it without adding it again.
    toChoose_.push_back(first);
    panel->onChoose();
    EXPECT_EQ(storedList(), (QStringList{first, second}));
    EXPECT_EQ(panel->selectedScript(), first);
    // Lets the run started by onChoose() end, so that the clearing below meets an idle panel.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isRunning(); }, 15000));

    panel->onClear();
    EXPECT_TRUE(storedList().isEmpty());
    EXPECT_FALSE(panel->runButton()->isEnabled());
    // No dead end: "Choose…" is still there, and picking it adds and runs another script.
    ASSERT_EQ(popUp->count(), 1);
    EXPECT_TRUE(popUp->isEnabled());
    EXPECT_EQ(popUp->itemText(0), QStringLiteral("Choose\u2026"));
    toChoose_.push_back(second);
    // Qt sends activated for a user's choice, not for a change made by code, so the test emits it.
    // As the sole entry, "Choose…" now has index 0.
    emit popUp->activated(0);
    EXPECT_EQ(storedList(), (QStringList{second}));
    EXPECT_EQ(panel->selectedScript(), second);
    // Checked while the new run may still be going, when the button serves to stop it.
    EXPECT_TRUE(panel->runButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isRunning(); }, 15000));
}

TEST_F(PallexScriptPanelUiTest, OutputShowsAsItArrivesAndThePanelStaysUntilClosed) {
    // The script prints a line, then waits for the test to have seen it before it ends.
    const QString seen = dir_.filePath(QStringLiteral("seen"));
    // Python holds back output that does not go to a terminal. Without the flush the first line
    // could stay inside the script while it waits for the file, and the test would wait in vain
    // for the line.
    const QString talker = script(
        QStringLiteral("talk.py"),
        QStringLiteral("import os, sys, time\n"
                       "print('first line', flush=True)\n"
                       "while not os.path.exists(%1): time.sleep(0.05)\n"
                       "print('second line')\n")
            .arg(QStringLiteral("'") + seen + QStringLiteral("'")));
    preferences_.setObject(PreferenceKey::ScriptList, QVariantList{talker});
    preferences_.setBool(PreferenceKey::ScriptPanelAutoClose, false);
    auto panel = makePanel();
    panel->showPanelWithTitle(QStringLiteral("Run Script"));
    QSignalSpy finished(panel.get(), &PallexScriptPanel::runFinished);
    panel->runButton()->click();
    // The whole text is compared, so this holds only while the second line has not been printed.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return panel->outputTextView()->toPlainText() == QStringLiteral("first line\n"); }, 15000))
        << panel->outputTextView()->toPlainText().toStdString();
    EXPECT_TRUE(panel->isRunning());
    // Its existence is the signal, so it can be empty; the script looks for it every 0.05 seconds.
    test::writeFile(seen, "");
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_EQ(panel->outputTextView()->toPlainText(), QStringLiteral("first line\nsecond line\n"));
    EXPECT_EQ(output(), QStringLiteral("first line\nsecond line\n"));
    // Gives a delayed closing the time to happen before the panel is checked.
    QTest::qWait(200);
    EXPECT_TRUE(panel->isVisible());
    ASSERT_NE(panel->closeButton(), nullptr);
    EXPECT_EQ(panel->closeButton()->text(), QStringLiteral("Close"));
    panel->closeButton()->click();
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PallexScriptPanelUiTest, AScriptThatPrintsOnlyToStandardErrorGetsTheNoOutputAlertUntilSuppressed) {
    const QString quiet =
        script(QStringLiteral("quiet.py"), QStringLiteral("import sys\nsys.stderr.write('note\\n')\n"));
    preferences_.setObject(PreferenceKey::ScriptList, QVariantList{quiet});
    preferences_.setBool(PreferenceKey::ScriptPanelAutoClose, false);
    auto panel = makePanel();
    panel->showPanelWithTitle(QStringLiteral("Run Script"));
    // Set before the run, because the alert is answered while runAndWait() is still waiting.
    presenter_.answer = {0, true};  // ticks "Don't show this message again"
    runAndWait(*panel);
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].messageText, QStringLiteral("No output was produced."));
    EXPECT_EQ(presenter_.alerts[0].informativeText,
              QStringLiteral("The script terminated successfully but no output was produced."));
    EXPECT_TRUE(presenter_.alerts[0].suppressionTitle.has_value());
    // The tick is stored as a preference, and that keeps the next run silent.
    EXPECT_TRUE(preferences_.boolForKey(PreferenceKey::SuppressNoOutputAlert));
    // No output means no file at all; an empty file would read as an empty text here.
    EXPECT_EQ(output(), QStringLiteral("<none>"));

    runAndWait(*panel);
    EXPECT_EQ(presenter_.alerts.size(), 1u);  // suppressed now
    EXPECT_TRUE(panel->isVisible());

    // Auto-close still closes the panel after a run with nothing to read.
    preferences_.setBool(PreferenceKey::ScriptPanelAutoClose, true);
    // The alert is still suppressed, so nothing holds the panel open.
    runAndWait(*panel);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PallexScriptPanelUiTest, AFailingScriptShowsItsStandardErrorAndWritesNoFile) {
    // The script prints to standard output before it exits with 3. That partial text must reach
    // neither the alert, which shows standard error alone, nor a file.
    const QString failing =
        script(QStringLiteral("fail.py"),
               QStringLiteral("import sys\nprint('partial')\nsys.stderr.write('boom\\n')\nsys.exit(3)\n"));
    preferences_.setObject(PreferenceKey::ScriptList, QVariantList{failing});
    auto panel = makePanel();
    panel->showPanelWithTitle(QStringLiteral("Run Script"));
    runAndWait(*panel);
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].messageText, QStringLiteral("The script failed to run."));
    EXPECT_EQ(presenter_.alerts[0].informativeText, QStringLiteral("boom\n"));
    EXPECT_EQ(output(), QStringLiteral("<none>"));
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(PallexScriptPanelUiTest, AScriptDeletedBeforeItsRunIsReportedAndTheOpenPanelFollows) {
    const QString vanishing = script(QStringLiteral("vanishing.py"), QStringLiteral("print('x')\n"));
    preferences_.setObject(PreferenceKey::ScriptList, QVariantList{vanishing});
    auto panel = makePanel();
    panel->showPanelWithTitle(QStringLiteral("Run Script"));
    // Removed only after the panel is shown: opening it cleans the list, and there would be
    // nothing left to run.
    ASSERT_TRUE(QFile::remove(vanishing));
    // The alert is there as soon as this returns, so no wait is needed before the checks.
    panel->onRun();
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].messageText, QStringLiteral("The script does not exist."));
    EXPECT_EQ(presenter_.alerts[0].informativeText,
              QStringLiteral("The script '%1' cannot be found.").arg(vanishing));
    // The missing script is also dropped from the remembered list, not just reported.
    EXPECT_TRUE(storedList().isEmpty());
    // The chooser may be asked later, from the event loop, hence the wait. Its queue is empty, so
    // the request ends like a cancelled dialog.
    EXPECT_TRUE(QTest::qWaitFor([&] { return choices_ == 1; }, 3000));
}

TEST_F(PallexScriptPanelUiTest, StoppingAScriptReportsNothing) {
    // The 30 seconds outlast the test, so the script is still running when it is stopped.
    const QString slow =
        script(QStringLiteral("slow.py"), QStringLiteral("import time\ntime.sleep(30)\nprint('late')\n"));
    preferences_.setObject(PreferenceKey::ScriptList, QVariantList{slow});
    auto panel = makePanel();
    panel->showPanelWithTitle(QStringLiteral("Run Script"));
    panel->runButton()->click();
    ASSERT_TRUE(panel->isRunning());
    panel->runButton()->click();  // "Stop"
    // The button changes back at once, before the event loop has run again.
    EXPECT_EQ(panel->runButton()->text(), QStringLiteral("Launch"));
    // Time for the end of the stopped process to be handled. Had the stop been taken for a
    // failure, its alert would appear here.
    QTest::qWait(1000);
    EXPECT_TRUE(presenter_.alerts.empty());
    EXPECT_EQ(output(), QStringLiteral("<none>"));
}

}  // namespace
}  // namespace pallex
