// The settings window host and the small shared controls: pane order and sizes, the single window of
// SettingsHelper, the digits-only formatter, the count transformer and the password cell. Test main thread
// with a QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "platform/Preferences.h"
#include "settings/PallexIntegerValueTransformer.h"
#include "settings/ui/PallexIntegerFormatter.h"
#include "settings/ui/PallexPasswordTableCellView.h"
#include "settings/ui/PallexSettingsWindowController.h"
#include "settings/ui/SettingsHelper.h"

namespace pallex {
namespace {

// The controls are driven by direct calls and by simulated keys and clicks, and the tests then
// read back what a user would see: text, hidden state, sizes and titles. The formatter is tried
// first on its own and then inside a line edit, where an Invalid verdict makes the field drop the
// keystroke. Most window tests build panes of their own, but SettingsHelper works on state shared
// by the whole process: its context has to be set before the first show, and its window stays
// behind afterwards.
TEST(PallexIntegerFormatter, AcceptsOnlyDigitsOrNothingWhileEditing) {
    PallexIntegerFormatter formatter;
    // Empty text has to be Acceptable, or a user could not clear the field and leave it. "1e3"
    // would pass a number parser and the last entry is a digit in Unicode, yet both are refused:
    // what counts is ASCII 0 to 9.
    const struct {
        const char* text;
        QValidator::State state;
    } cases[] = {
        {"", QValidator::Acceptable}, {"0", QValidator::Acceptable}, {"250", QValidator::Acceptable},
        {"-5", QValidator::Invalid},  {"2.5", QValidator::Invalid},  {"12a", QValidator::Invalid},
        {" 1", QValidator::Invalid},  {"1e3", QValidator::Invalid},  {"\u0663", QValidator::Invalid},
    };
    for (const auto& c : cases) {
        QString text = QString::fromUtf8(c.text);
        const QString before = text;
        // validate() takes text and cursor by reference and may rewrite them, hence the variable
        // here and the copy taken above.
        int position = static_cast<int>(text.size());
        EXPECT_EQ(formatter.validate(text, position), c.state) << c.text;
        EXPECT_EQ(text, before) << "never proposes a replacement";
    }

    // In a field: a typed minus sign and letters do not get in; deleting everything does.
    QLineEdit field;
    field.setValidator(&formatter);
    // Key by key: 1 enters, the minus is dropped, 2 enters, the point and the x are dropped, 3
    // enters, which leaves "123".
    QTest::keyClicks(&field, QStringLiteral("1-2.x3"));
    EXPECT_EQ(field.text(), QStringLiteral("123"));
    field.selectAll();
    // With the whole text selected one Backspace asks for the empty string, so this succeeds just
    // because the formatter accepts nothing as a value.
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.text(), QString());
}

TEST(PallexIntegerValueTransformer, IsTrueForMoreThanOne) {
    // 1 and 2 lie on either side of the limit: the question is "more than one", not "not zero".
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValue(1), QVariant(false));
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValue(2), QVariant(true));
    // The same answer is needed for a 64-bit value, which QVariant holds as another type than int.
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValue(QVariant::fromValue<qint64>(10000)),
              QVariant(true));
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValue(0), QVariant(false));
    // Text that reads as a number is judged by that number; text that does not, and a null
    // variant, come out false just as 0 does.
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValue(QStringLiteral("5")), QVariant(true));
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValue(QStringLiteral("many")), QVariant(false));
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValue(QVariant()), QVariant(false));
    EXPECT_EQ(PallexIntegerValueTransformer::transformedValueClass(), QMetaType::fromType<bool>());
}

TEST(PallexPasswordTableCellView, ShowsAndHidesThePasswordWithoutLosingEdits) {
    PallexPasswordTableCellView cell;
    cell.textField()->setText(QStringLiteral("s3cret"));
    cell.show();  // entering a window copies the secure text into the plain field
    EXPECT_EQ(cell.showPasswordTextField()->text(), QStringLiteral("s3cret"));
    EXPECT_FALSE(cell.textField()->isHidden());
    EXPECT_TRUE(cell.showPasswordTextField()->isHidden());
    // QIcon has no comparison operator, so the picture on the button is recognised by its
    // imageName property.
    EXPECT_EQ(cell.showPasswordButton()->property("imageName").toString(), QStringLiteral("EyeSlash"));

    QTest::mouseClick(cell.showPasswordButton(), Qt::LeftButton);
    EXPECT_TRUE(cell.textField()->isHidden());
    EXPECT_FALSE(cell.showPasswordTextField()->isHidden());
    EXPECT_EQ(cell.showPasswordButton()->property("imageName").toString(), QStringLiteral("Eye"));

    // Edit the plain form, then hide it again straight away (the edit has not ended by itself).
    cell.showPasswordTextField()->setFocus();
    // Selecting first makes the typed text replace "s3cret" instead of being added to it.
    cell.showPasswordTextField()->selectAll();
    QTest::keyClicks(cell.showPasswordTextField(), QStringLiteral("n3w"));
    QTest::mouseClick(cell.showPasswordButton(), Qt::LeftButton);
    EXPECT_FALSE(cell.textField()->isHidden());
    EXPECT_TRUE(cell.showPasswordTextField()->isHidden());
    // Hiding has to copy from the plain field to the secure one; a copy in the other direction
    // would bring "s3cret" back.
    EXPECT_EQ(cell.textField()->text(), QStringLiteral("n3w"));
    EXPECT_EQ(cell.password(), QStringLiteral("n3w"));

    // The end of editing in the secure field reaches the plain one; notices of other fields do not.
    cell.textField()->setText(QStringLiteral("again"));
    QLineEdit stranger;
    // setText() does not end an edit, so the plain field still has to read "n3w" here. The notice
    // of the unrelated field comes first because once "again" has been copied, a notice that was
    // wrongly obeyed would leave no trace.
    cell.textDidEndEditing(&stranger);
    EXPECT_EQ(cell.showPasswordTextField()->text(), QStringLiteral("n3w"));
    cell.textDidEndEditing(cell.textField());
    EXPECT_EQ(cell.showPasswordTextField()->text(), QStringLiteral("again"));
}

TEST(PallexSettingsWindowController, TakesTheSizeOfThePaneItShows) {
    // The second pane is lower than the first, 300 against 590, so a window that can grow but not
    // shrink fails the test.
    std::vector<SettingsPane> panes{
        {QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("gearshape"), QSize(650, 590), {}},
        {QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("cube"), QSize(650, 300), {}},
    };
    PallexSettingsWindowController window(std::move(panes));
    window.show();
    EXPECT_EQ(window.selectedPaneIdentifier(), QStringLiteral("a"));
    EXPECT_EQ(window.viewController(0)->parentWidget()->size(), QSize(650, 590));
    // The toolbar's height depends on style and font, so it is measured and not written down as a
    // number. The window must then be exactly that much taller than the pane's 300.
    const int toolbarHeight = window.toolbar()->sizeHint().height();
    ASSERT_TRUE(window.selectPaneWithIdentifier(QStringLiteral("b")));
    EXPECT_EQ(window.viewController(1)->parentWidget()->size(), QSize(650, 300));
    EXPECT_EQ(window.size(), QSize(650, 300 + toolbarHeight));
    // An unknown identifier is answered with false and leaves the current pane selected.
    EXPECT_FALSE(window.selectPaneWithIdentifier(QStringLiteral("nope")));
    EXPECT_EQ(window.selectedPaneIdentifier(), QStringLiteral("b"));

    std::vector<SettingsPane> single{
        {QStringLiteral("only"), QStringLiteral("Only"), {}, QSize(100, 100), {}}};
    PallexSettingsWindowController alone(std::move(single));
    // This window is not shown, so isVisible() would be false for its toolbar in either case;
    // isHidden() asks for the toolbar's own state.
    EXPECT_TRUE(alone.toolbar()->isHidden()) << "no toolbar for a single pane";
}

TEST(PallexSettingsWindowController, KeysStepThroughThePanesTheTitleFollowsAndEscCloses) {
    std::vector<SettingsPane> panes{
        {QStringLiteral("a"), QStringLiteral("General"), {}, QSize(200, 100), {}},
        {QStringLiteral("b"), QStringLiteral("Sensors"), {}, QSize(200, 100), {}},
        {QStringLiteral("c"), QStringLiteral("Upload"), {}, QSize(200, 100), {}},
    };
    PallexSettingsWindowController window(std::move(panes));
    window.show();
    window.activateWindow();
    // Qt serves window shortcuts in the active window, so keys sent before the activation has
    // arrived could get lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Pallex Settings \u2014 General"));
    // Each step starts from the pane the previous one left, so the order of the rows matters: a,
    // b, c, round to a, back round to c, then b. Qt reports Tab pressed together with Shift as
    // Key_Backtab, which is why the last row does not name Key_Tab.
    const struct {
        QKeyCombination keys;
        const char* pane;
        const char* title;
    } steps[] = {
        {Qt::CTRL | Qt::Key_Tab, "b", "Sensors"},
        {Qt::CTRL | Qt::Key_PageDown, "c", "Upload"},
        {Qt::CTRL | Qt::Key_Tab, "a", "General"},  // round to the first
        {Qt::CTRL | Qt::Key_PageUp, "c", "Upload"},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, "b", "Sensors"},
    };
    for (const auto& step : steps) {
        QTest::keyClick(&window, step.keys.key(), step.keys.keyboardModifiers());
        EXPECT_EQ(window.selectedPaneIdentifier(), QString::fromLatin1(step.pane));
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Pallex Settings \u2014 ") + QString::fromLatin1(step.title));
    }
    // The pane buttons are in the tab chain.
    const QWidget* button = window.toolbar()->widgetForAction(window.toolbar()->actions().at(0));
    // widgetForAction() gives null for an action without a widget in the toolbar, so the pointer
    // is checked before use.
    ASSERT_NE(button, nullptr);
    // A focus policy is a set of bits; StrongFocus, for example, contains TabFocus, so the bit is
    // tested and not equality.
    EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus);

    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    // The window lives on the stack, so closing it may hide it but must not delete it. It is shown
    // again so that Ctrl+W has something to close.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());
}

TEST(SettingsHelper, KeepsOneWindowWithTheFourPanesInToolbarOrder) {
    // The window lives for the rest of the process, and its panes with it: so do their preferences.
    static QTemporaryDir dir;
    static Preferences preferences(dir.filePath(QStringLiteral("pallex.conf")));
    SettingsContext context;
    context.preferences = &preferences;
    SettingsHelper::setContext(std::move(context));

    SettingsHelper::hideSettings();  // before the window exists: nothing happens
    // Hiding must not create the window as a side effect. The check also relies on no earlier test
    // in this process having opened the settings.
    EXPECT_EQ(SettingsHelper::windowController(), nullptr);

    SettingsHelper::showSettings();
    PallexSettingsWindowController* window = SettingsHelper::windowController();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // The row number is the pane's index in the toolbar and also the number showSettings() takes:
    // 2 selects upload and 3 advanced.
    const struct {
        const char* identifier;
        const char* title;
        const char* symbol;
        QSize size;
    } expected[] = {
        {"general", "General", "gearshape", QSize(650, 590)},
        {"sensors", "Sensors", "cube", QSize(650, 300)},
        {"upload", "Upload", "arrow.up.doc", QSize(650, 440)},
        {"advanced", "Advanced", "gearshape.2", QSize(650, 490)},
    };
    // The loop indexes panes and toolbar actions up to 3, so a wrong count has to stop the test
    // here.
    ASSERT_EQ(window->paneCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(window->pane(i).identifier, QString::fromLatin1(expected[i].identifier));
        EXPECT_EQ(window->pane(i).toolbarTitle, QString::fromLatin1(expected[i].title));
        EXPECT_EQ(window->pane(i).symbolName, QString::fromLatin1(expected[i].symbol));
        EXPECT_EQ(window->pane(i).contentSize, expected[i].size);
        EXPECT_EQ(window->toolbar()->actions().at(i)->text(), QString::fromLatin1(expected[i].title));
    }

    SettingsHelper::showSettings(SettingsHelper::Upload);
    EXPECT_EQ(SettingsHelper::windowController(), window) << "the same window again";
    EXPECT_EQ(window->selectedPaneIdentifier(), QStringLiteral("upload"));
    EXPECT_EQ(window->viewController(2)->parentWidget()->size(), QSize(650, 440));
    // Upload is not the first pane, so a call without an argument that went back to the start
    // would show up as "general".
    SettingsHelper::showSettings();  // keeps the pane it shows
    EXPECT_EQ(window->selectedPaneIdentifier(), QStringLiteral("upload"));
    SettingsHelper::showSettings(3);
    EXPECT_EQ(window->selectedPaneIdentifier(), QStringLiteral("advanced"));

    SettingsHelper::hideSettings();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(SettingsHelper::windowController(), window) << "kept for the life of the process";
}

TEST(SettingsHelperDeathTest, AnUnknownPaneIsAProgrammingError) {
    // In this style the child process runs the test program again from the start instead of going
    // on from a bare fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The panes are numbered 0 to 3, so 4 is the first number out of range. The child has no
    // context set, and the expected message makes sure that it ended because of the number and not
    // for want of a context.
    EXPECT_DEATH(SettingsHelper::showSettings(4), "no settings pane 4");
}

}  // namespace
}  // namespace pallex
