// Opens, selects and closes the one settings window for the capture controller. The window is created on
// first use and kept for the life of the process. Main thread only.
#pragma once

#include "settings/ui/SettingsContext.h"

namespace pallex {

class PallexSettingsWindowController;

class SettingsHelper final {
public:
    SettingsHelper() = delete;

    // The panes in toolbar order; their index is the pane value of showSettings(int).
    enum Pane { General = 0, Sensors = 1, Upload = 2, Advanced = 3 };

    // What the panes are built with; set before the first showSettings().
    static void setContext(SettingsContext context);

    // Brings the application to the front, creates the window if needed and shows it on its current pane.
    static void showSettings();
    // The same, then selects the pane with this value (0–3; anything else is a programming error).
    static void showSettings(int pane);
    // Closes the window if it exists.
    static void hideSettings();

    // The window, or null before the first showSettings().
    static PallexSettingsWindowController* windowController();
};

}  // namespace pallex
