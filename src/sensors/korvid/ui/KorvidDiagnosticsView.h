// The sensor diagnosis: runs the rdiag script on a sensor and shows its output as it arrives (monospace,
// read-only) with a Close button; closing stops the script. Main thread; the client's thread and the output
// reader ("korvid-diag") post to it.
#pragma once

#include <QDialog>
#include <QStringDecoder>
#include <memory>

#include "platform/NamedThread.h"
#include "sensors/korvid/KorvidClient.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace pallex {

class KorvidDiagnosticsView final : public QDialog {
    Q_OBJECT
public:
    // Takes the client of the sensor to diagnose and the path of the rdiag script; starts at once.
    KorvidDiagnosticsView(std::unique_ptr<KorvidClient> client, const QString& scriptPath, QWidget* parent = nullptr);
    ~KorvidDiagnosticsView() override;

    QPlainTextEdit* outputView() const { return output_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* closeButton() const { return close_; }

    void done(int result) override;

private:
    class Listener;
    void appendOutput(const QByteArray& bytes);
    void showStatus(const QString& text);

    std::unique_ptr<KorvidClient> client_;
    std::shared_ptr<Listener> listener_;
    std::unique_ptr<NamedThread> reader_;
    QPlainTextEdit* output_;
    QLabel* status_;
    QPushButton* close_;
    QStringDecoder decoder_{QStringDecoder::Utf8};  // output may split a character between reads
};

}  // namespace pallex
