// Control ↔ preference ties. Main thread.
#include "settings/ui/PreferenceBindings.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>

#include "platform/Preferences.h"

namespace pallex::PreferenceBindings {

// Each function first loads the control from its key, then connects the user's edits to writes and
// the key's changes to the control. Loading comes before connecting, so the first value is not
// written back. The lambdas keep a reference to preferences, which must outlive the controls.
void bindCheckBox(QAbstractButton* box, Preferences& preferences, const QString& key) {
    box->setChecked(preferences.boolForKey(key));
    QObject::connect(box, &QAbstractButton::toggled, box,
                     [&preferences, key](bool on) { preferences.setBool(key, on); });
    preferences.observe(key, box, [box](const QVariant& value) {
        const QSignalBlocker quiet(box);  // showing a value is not an edit
        box->setChecked(value.toBool());
    });
}

// The items must already be in the pop-up, since an index that does not exist yet cannot be
// selected.
void bindIndex(QComboBox* popUp, Preferences& preferences, const QString& key) {
    popUp->setCurrentIndex(static_cast<int>(preferences.integerForKey(key)));
    // activated() is sent for the user's choice only, not for setCurrentIndex().
    QObject::connect(popUp, &QComboBox::activated, popUp,
                     [&preferences, key](int index) { preferences.setInteger(key, index); });
    preferences.observe(key, popUp, [popUp](const QVariant& value) {
        const QSignalBlocker quiet(popUp);
        popUp->setCurrentIndex(value.toInt());
    });
}

void bindText(QLineEdit* field, Preferences& preferences, const QString& key) {
    field->setText(preferences.stringForKey(key));
    // Sent on Return or loss of focus, not by setText(), so showing a changed value needs no
    // signal blocker.
    QObject::connect(field, &QLineEdit::editingFinished, field,
                     [field, &preferences, key] { preferences.setString(key, field->text()); });
    preferences.observe(key, field, [field](const QVariant& value) {
        // Text the user is typing wins until editing ends.
        if (!field->hasFocus()) field->setText(value.toString());
    });
}

}  // namespace pallex::PreferenceBindings
