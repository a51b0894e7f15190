// The settings window: a toolbar with one button per pane over a stack of fixed-size panes; the window takes
// the size of the pane it shows and its title names it ("Pallex Settings — General"). Ctrl+Tab / Ctrl+PgDn
// and Ctrl+Shift+Tab / Ctrl+PgUp step through the panes; Esc and Ctrl+W close it. Main thread.
#pragma once

#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QActionGroup;
class QStackedWidget;
class QToolBar;

namespace pallex {

class SettingsViewController;

struct SettingsPane {
    QString identifier;    // "general"
    QString toolbarTitle;  // "General"
    QString symbolName;    // "gearshape": the toolbar symbol, drawn with the icon theme's nearest icon
    QSize contentSize;     // the pane's fixed size
    std::function<std::unique_ptr<QWidget>()> makeViewController;  // called once, when the window is built
};

class PallexSettingsWindowController final : public QWidget {
    Q_OBJECT

public:
    explicit PallexSettingsWindowController(std::vector<SettingsPane> panes, QWidget* parent = nullptr);
    ~PallexSettingsWindowController() override;

    // Shows the pane with this identifier; false when there is none.
    bool selectPaneWithIdentifier(const QString& identifier);
    QString selectedPaneIdentifier() const;
    int paneCount() const { return static_cast<int>(panes_.size()); }
    const SettingsPane& pane(int index) const { return panes_.at(static_cast<size_t>(index)); }
    // The view controller of the pane at index (inside its fixed-size frame).
    QWidget* viewController(int index) const;
    QToolBar* toolbar() const { return toolbar_; }
    // The next pane (step 1) or the one before (−1), wrapping around.
    void stepPane(int step);

protected:
    void changeEvent(QEvent* event) override;

private:
    void showPaneAtIndex(int index);

    std::vector<SettingsPane> panes_;
    std::vector<QWidget*> viewControllers_;  // owned by their frames in the stack
    QToolBar* toolbar_;
    QActionGroup* actions_;
    QStackedWidget* stack_;
};

}  // namespace pallex
