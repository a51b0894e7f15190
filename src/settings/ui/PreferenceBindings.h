// Two-way ties between simple controls and preference keys: the control shows the key's value and follows
// its changes; a user edit writes the key. Main thread: the preferences' change signals are delivered there
// through the control as context.
#pragma once

#include <QString>

class QAbstractButton;
class QComboBox;
class QLineEdit;

namespace pallex {

class Preferences;

namespace PreferenceBindings {
// A check box (or any checkable button) for a Boolean key.
void bindCheckBox(QAbstractButton* box, Preferences& preferences, const QString& key);
// A pop-up for an integer key: the item index is the value.
void bindIndex(QComboBox* popUp, Preferences& preferences, const QString& key);
// A text field for a text key; written when editing ends, as typed.
void bindText(QLineEdit* field, Preferences& preferences, const QString& key);
}  // namespace PreferenceBindings

}  // namespace pallex
