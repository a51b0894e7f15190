// Room for file names in our (non-native) file dialogs: Qt's default dialog is small and its Name column
// cuts capture names off after a few characters. Main thread only.
#pragma once

class QFileDialog;

namespace pallex {

class FileDialogLayout final {
public:
    FileDialogLayout() = delete;
    // A detail view with a Name column wide enough for capture names ("Capture 2024-05-01 10.15.33.pcapng")
    // in a dialog sized to hold it.
    static void apply(QFileDialog& dialog);
    static constexpr int kNameColumnWidth = 360;
};

}  // namespace pallex
