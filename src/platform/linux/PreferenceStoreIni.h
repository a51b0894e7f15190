// The preferences file on Linux: QSettings in INI format at $XDG_CONFIG_HOME/quorvane/pallex.conf.
// Any thread: every call opens its own QSettings, which Qt keeps consistent across threads for one file.
#pragma once

#include <QString>

#include "platform/PreferenceStore.h"

namespace pallex {

// Strings, booleans and numbers are written as plain text; dates as ISO 8601 UTC text; arrays, dictionaries
// and anything else as a serialized QVariant, since QSettings' own list form turns numbers into strings and
// an empty list into no value at all.
class PreferenceStoreIni final : public PreferenceStore {
public:
    explicit PreferenceStoreIni(QString filePath);

    // $XDG_CONFIG_HOME/quorvane/pallex.conf, with ~/.config when XDG_CONFIG_HOME is unset or not absolute.
    static QString defaultFilePath();
    const QString& filePath() const { return filePath_; }

    Result<std::optional<QVariant>> read(const QString& key) override;
    // Writes reach the file before write() and remove() return: a long-lived QSettings would save itself
    // later from an event on its own thread, outside the caller's locking.
    std::optional<Error> write(const QString& key, const QVariant& value) override;
    std::optional<Error> remove(const QString& key) override;
    std::optional<Error> sync() override;

private:
    QString filePath_;
};

}  // namespace pallex
