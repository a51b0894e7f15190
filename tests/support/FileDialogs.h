// Driving Qt's own file dialog in widget tests as a person would. Test main thread only.
#pragma once

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <optional>

namespace pallex::test {

// The dialog's file system model lists a directory on its own thread: a selection made before the listing
// arrives is resolved against the old directory.
inline void showDirectory(QFileDialog* dialog, const QString& path) {
    auto* model = dialog->findChild<QFileSystemModel*>();
    std::optional<QSignalSpy> loaded;
    if (model != nullptr) loaded.emplace(model, &QFileSystemModel::directoryLoaded);
    dialog->setDirectory(path);
    if (loaded) (void)QTest::qWaitFor([&] { return !loaded->isEmpty(); }, 3000);  // may have loaded already
}

// What a person does: type into the dialog's name field (selectFile() does not reach it in every state).
inline void typeFileName(QFileDialog* dialog, const QString& text) {
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(text);
}

}  // namespace pallex::test
