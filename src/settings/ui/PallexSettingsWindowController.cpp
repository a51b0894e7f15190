// The settings window host. Main thread.
#include "settings/ui/PallexSettingsWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QHash>
#include <QIcon>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "settings/ui/SettingsViewController.h"

namespace pallex {
namespace {

// Theme icons nearest to the panes' system symbols.
QIcon iconForSymbol(const QString& symbol) {
    // Built once, on the first call. A symbol without an entry is looked up in the theme under its
    // own name.
    static const QHash<QString, QString> names{
        {QStringLiteral("gearshape"), QStringLiteral("preferences-system")},
        {QStringLiteral("cube"), QStringLiteral("network-wireless")},
        {QStringLiteral("arrow.up.doc"), QStringLiteral("document-send")},
        {QStringLiteral("gearshape.2"), QStringLiteral("preferences-other")},
    };
    return QIcon::fromTheme(names.value(symbol, symbol));
}

}  // namespace

// Builds every pane at once. panes_, viewControllers_, the stack's pages and the actions are
// filled in the same loop and share one index, which the other methods rely on: adding, skipping
// or reordering in one of them alone would show the wrong pane.
PallexSettingsWindowController::PallexSettingsWindowController(std::vector<SettingsPane> panes,
                                                               QWidget* parent)
    : QWidget(parent, Qt::Window),
      panes_(std::move(panes)),
      toolbar_(new QToolBar(this)),
      actions_(new QActionGroup(this)),
      stack_(new QStackedWidget(this)) {
    setWindowTitle(QStringLiteral("Pallex Settings"));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setMovable(false);
    actions_->setExclusive(true);

    for (size_t i = 0; i < panes_.size(); ++i) {
        const SettingsPane& pane = panes_[i];
        auto frame = std::make_unique<QWidget>();
        auto* frameLayout = new QVBoxLayout(frame.get());
        frameLayout->setContentsMargins(0, 0, 0, 0);
        // A pane without a factory still gets a blank widget, which keeps the indexes in step.
        std::unique_ptr<QWidget> viewController =
            pane.makeViewController ? pane.makeViewController() : std::make_unique<QWidget>();
        // The plain pointer is noted before ownership passes on: the layout gives the view to its
        // frame, and the stack takes the frame. The pointers stay usable as long as those widgets
        // live.
        viewControllers_.push_back(viewController.get());
        frameLayout->addWidget(viewController.release());
        stack_->addWidget(frame.release());

        QAction* action = toolbar_->addAction(iconForSymbol(pane.symbolName), pane.toolbarTitle);
        action->setCheckable(true);
        action->setData(pane.identifier);
        actions_->addAction(action);
        // triggered() comes from using the action, not from setChecked(), so the setChecked() in
        // showPaneAtIndex() does not lead back here.
        connect(action, &QAction::triggered, this, [this, i] { showPaneAtIndex(static_cast<int>(i)); });
        // The pane buttons are reached with Tab like every other control.
        if (QWidget* button = toolbar_->widgetForAction(action)) button->setFocusPolicy(Qt::TabFocus);
    }
    const auto shortcut = [this](const QKeySequence& keys, auto slot) {
        auto* key = new QShortcut(keys, this);
        connect(key, &QShortcut::activated, this, slot);
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), [this] { stepPane(1); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), [this] { stepPane(1); });
    // Shift+Tab can arrive as Key_Backtab or as Key_Tab with Shift, so both forms are registered.
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), [this] { stepPane(-1); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), [this] { stepPane(-1); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), [this] { stepPane(-1); });
    shortcut(QKeySequence(Qt::Key_Escape), [this] { close(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });
    // A single pane needs no toolbar to choose it.
    toolbar_->setHidden(panes_.size() <= 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar_);
    layout->addWidget(stack_);
    // Keeps the window at its layout's size hint, so the user cannot resize it and it follows the
    // stack's fixed size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // showPaneAtIndex() does not check its index, so it must not run without panes.
    if (!panes_.empty()) showPaneAtIndex(0);
}

PallexSettingsWindowController::~PallexSettingsWindowController() = default;

// The first match wins if an identifier occurs twice. Without a match the shown pane stays as it
// was.
bool PallexSettingsWindowController::selectPaneWithIdentifier(const QString& identifier) {
    for (size_t i = 0; i < panes_.size(); ++i) {
        if (panes_[i].identifier == identifier) {
            showPaneAtIndex(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

QString PallexSettingsWindowController::selectedPaneIdentifier() const {
    const int index = stack_->currentIndex();
    // An empty stack reports −1, which must not be used as an index into panes_.
    return index < 0 ? QString() : panes_[static_cast<size_t>(index)].identifier;
}

// Throws std::out_of_range for a bad index; a negative one becomes a huge size_t and is caught the
// same way.
QWidget* PallexSettingsWindowController::viewController(int index) const {
    return viewControllers_.at(static_cast<size_t>(index));
}

// The one place where panes change, whether by toolbar, shortcut or identifier. index must be from
// 0 to paneCount() − 1.
void PallexSettingsWindowController::showPaneAtIndex(int index) {
    // The stack takes the shown pane's fixed size and the window follows it (the layout's fixed-size
    // constraint), whatever the size of the panes behind it.
    stack_->setFixedSize(panes_[static_cast<size_t>(index)].contentSize);
    stack_->setCurrentIndex(index);
    // Needed when the change did not come from the toolbar; the exclusive group unchecks the
    // previous button.
    actions_->actions().at(index)->setChecked(true);
    setWindowTitle(QStringLiteral("Pallex Settings \u2014 %1").arg(panes_[static_cast<size_t>(index)].toolbarTitle));
    adjustSize();
}

void PallexSettingsWindowController::stepPane(int step) {
    const int count = paneCount();
    // Also keeps the remainder below from dividing by zero when there are no panes.
    if (count < 2) return;
    // % keeps the sign in C++, hence the added count: with four panes, stepping −1 from 0 gives
    // −1, then 3; stepping 1 from 3 gives 0.
    showPaneAtIndex(((stack_->currentIndex() + step) % count + count) % count);
}

void PallexSettingsWindowController::changeEvent(QEvent* event) {
    // This event arrives both on gaining and on losing activation; only the loss is passed on, to
    // hidden panes as well as the shown one.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
        for (QWidget* viewController : viewControllers_) {
            // Gives null for a pane that is not a SettingsViewController, such as a blank widget,
            // which is skipped.
            if (auto* pane = qobject_cast<SettingsViewController*>(viewController))
                pane->windowDidResignKey();
        }
    }
    QWidget::changeEvent(event);
}

}  // namespace pallex
