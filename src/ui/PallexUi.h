// Entry to the widget layer: the tray application's windows and panels are added here as they are built.
// Main thread only.
#pragma once

namespace pallex::ui {
// Human-readable "Pallex <version> (<build>)", as shown in the About panel.
const char* versionText();
}  // namespace pallex::ui
