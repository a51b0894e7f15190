// What the settings panes need from the rest of the program, handed to SettingsHelper once at start-up.
// Main thread.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace pallex {

class Preferences;
class Presenter;
class SecretStore;
class WiFiInterface;
class Workspace;

struct SettingsContext {
    Preferences* preferences = nullptr;  // null: Preferences::standard()
    Workspace* workspace = nullptr;      // applications, folders and web pages; null: the platform's
    Presenter* presenter = nullptr;      // the folder chooser
    // The computer's Wi-Fi interface when the Advanced pane appears; may return null (no Wi-Fi).
    std::function<WiFiInterface*()> wifiInterface;
    // The keyring behind the secret preference keys; null means there is no secure store.
    SecretStore* secretStore = nullptr;
    // The Sensors pane; an empty pane until the sensors subsystem provides one.
    std::function<std::unique_ptr<QWidget>()> makeSensorsPane;
};

}  // namespace pallex
