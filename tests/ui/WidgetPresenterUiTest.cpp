// The tray's presenter on the offscreen platform: alerts as message boxes (buttons in order, suppression
// box, escape), posted alerts from other threads, and the folder and save dialogs. Test main thread; the
// dialogs are answered from timers while they run modally.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <thread>

#include "platform/Dispatch.h"
#include "support/FileDialogs.h"
#include "ui/WidgetPresenter.h"

namespace pallex {
namespace {

using test::showDirectory;
using test::typeFileName;

// Runs `act` on the first widget of type T that becomes active-modal or visible as a top level.
template <typename T>
void whenShown(std::function<void(T*)> act) {
    // On the heap because it outlives this call: it ticks in the event loop that the modal dialog
    // runs, after whenShown has returned. So a test arms it before the call that blocks. It keeps
    // polling until a match is visible and frees itself only then.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<T*>(widget); found != nullptr && found->isVisible()) {
                // Stopped before act runs, because act may run events itself, as showDirectory
                // does while it waits, and a further tick would start act again on the same
                // widget.
                timer->stop();
                timer->deleteLater();
                act(found);
                return;
            }
        }
    });
    timer->start();
}

QAbstractButton* buttonTitled(QMessageBox* box, const QString& title) {
    // Compares the whole label, so a mnemonic ampersand in the text would make the search return
    // nullptr.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == title) return button;
    }
    return nullptr;
}

Alert threeButtonAlert() {
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Capture <b>failed</b>");
    alert.informativeText = QStringLiteral("Details");
    // Answers count by position here: Retry is 0, Cancel 1, Open Settings 2.
    alert.buttons = {QStringLiteral("Retry"), QStringLiteral("Cancel"), QStringLiteral("Open Settings")};
    alert.suppressionTitle = QStringLiteral("Don't show this message again");
    alert.suppressionState = false;
    return alert;
}

TEST(WidgetPresenterUiTest, TheChosenButtonAndSuppressionStateComeBackInTheAlertsTerms) {
    WidgetPresenter presenter;
    QString shownText;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // runModal blocks until the box closes, and the box may be gone afterwards, so the callback
    // copies what it sees into locals for the checks below.
    whenShown<QMessageBox>([&](QMessageBox* box) {
        shownText = box->text();
        format = box->textFormat();
        icon = box->icon();
        ASSERT_NE(box->checkBox(), nullptr);
        EXPECT_EQ(box->checkBox()->text(), QStringLiteral("Don't show this message again"));
        box->checkBox()->setChecked(true);
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Retry"));
        buttonTitled(box, QStringLiteral("Open Settings"))->click();
    });
    const AlertAnswer answer = presenter.runModal(threeButtonAlert());
    EXPECT_EQ(answer.button, 2);
    EXPECT_TRUE(answer.suppressed);
    EXPECT_EQ(shownText, QStringLiteral("Capture <b>failed</b>"));
    EXPECT_EQ(format, Qt::PlainText);  // texts from files and devices never become markup
    EXPECT_EQ(icon, QMessageBox::Critical);
}

TEST(WidgetPresenterUiTest, EscapeAnswersCancelOrTheOnlyButton) {
    WidgetPresenter presenter;
    whenShown<QMessageBox>([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
    // Cancel sits in the middle, so neither a first-button nor a last-button rule would give 1.
    EXPECT_EQ(presenter.runModal(threeButtonAlert()).button, 1);

    Alert notice;
    // Sets no buttons and no suppression title: the box must have no check box, and Escape still
    // has to close it, with answer 0.
    notice.messageText = QStringLiteral("Saved.");
    whenShown<QMessageBox>([](QMessageBox* box) {
        EXPECT_EQ(box->checkBox(), nullptr);
        QTest::keyClick(box, Qt::Key_Escape);
    });
    const AlertAnswer answer = presenter.runModal(notice);
    EXPECT_EQ(answer.button, 0);
    EXPECT_FALSE(answer.suppressed);
}

TEST(WidgetPresenterUiTest, AlertsPostedFromAnotherThreadAreAnsweredOnTheMainThread) {
    WidgetPresenter presenter;
    std::optional<AlertAnswer> answer;
    bool onMainThread = false;
    std::thread poster([&] {
        presenter.post(threeButtonAlert(), [&](const AlertAnswer& a) {
            answer = a;
            onMainThread = isMainThread();
        });
    });
    // Passes only if post returns without waiting for the answer: the main thread handles no
    // events while it is blocked in join, so a waiting post would deadlock here.
    poster.join();
    // Arming after the post is fine, as whenShown also finds a box that is already visible.
    whenShown<QMessageBox>([](QMessageBox* box) { buttonTitled(box, QStringLiteral("Retry"))->click(); });
    // Runs the events that show the box, click it and deliver the answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    EXPECT_EQ(answer->button, 0);
    EXPECT_FALSE(answer->suppressed);
    EXPECT_TRUE(onMainThread);
}

TEST(WidgetPresenterUiTest, TheFolderChooserReturnsTheChosenFolderOrNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Captures")));
    const QString chosen = dir.filePath(QStringLiteral("Captures"));
    WidgetPresenter presenter;
    whenShown<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Select"));
        // The directory comes first, so that the name typed next is not resolved against the old
        // listing.
        showDirectory(dialog, chosen);
        typeFileName(dialog, chosen);
        // accept is protected in QFileDialog, so it is called by name through the meta-object,
        // directly, before the callback returns.
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    });
    const std::optional<QString> answer = presenter.chooseFolder({QStringLiteral("Select"), true});
    // A missing answer becomes an empty string, so a failure prints both paths instead of
    // throwing.
    EXPECT_EQ(answer.value_or(QString()).toStdString(), chosen.toStdString());

    whenShown<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_EQ(presenter.chooseFolder({QStringLiteral("Select"), true}), std::nullopt);
}

TEST(WidgetPresenterUiTest, TheSavePanelSuggestsTheNameAndKeepsTheExtension) {
    QTemporaryDir dir;
    WidgetPresenter presenter;
    QString suggested;
    whenShown<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Save"));
        // Read before showDirectory and typeFileName, which can change the field.
        if (auto* name = dialog->findChild<QLineEdit*>()) suggested = name->text();
        showDirectory(dialog, dir.path());
        typeFileName(dialog, QStringLiteral("renamed"));  // typed without the extension
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    });
    const std::optional<QString> destination = presenter.chooseSaveDestination(
        {QStringLiteral("Save"), QStringLiteral("Capture_2024.pcapng"), QStringLiteral("pcapng")});
    EXPECT_EQ(suggested, QStringLiteral("Capture_2024.pcapng"));
    // The name was typed bare, so pcapng, the request's third field, has to be added to it.
    EXPECT_EQ(destination.value_or(QString()).toStdString(),
              dir.filePath(QStringLiteral("renamed.pcapng")).toStdString());
}

}  // namespace
}  // namespace pallex
