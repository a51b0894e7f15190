// Widening of the file dialogs. Main thread only.
#include "ui/FileDialogLayout.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>

namespace pallex {

void FileDialogLayout::apply(QFileDialog& dialog) {
    if (!dialog.testOption(QFileDialog::DontUseNativeDialog)) return;  // a desktop's dialog lays out itself
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(dialog.size().expandedTo(QSize(860, 520)));
    // The dialog's own detail view; its name is part of Qt's dialog form, stable since Qt 4.
    if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        view->header()->resizeSection(0, kNameColumnWidth);
    }
}

}  // namespace pallex
