// The text of an SSID as it arrives from the kernel or NetworkManager: up to 32 raw bytes. Pure: any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <optional>

namespace pallex {

// The name as UTF-8 text; none for an empty (hidden) SSID or bytes that are not UTF-8, as the network name is
// then unknown rather than a string of replacement characters.
inline std::optional<QString> ssidText(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace pallex
