// The sensor diagnosis dialog. Main thread; the client's callbacks and the output reader post here through a
// guarded pointer, so nothing reaches a closed dialog.
#include "sensors/korvid/ui/KorvidDiagnosticsView.h"

#include <poll.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>

#include "platform/Dispatch.h"
#include "sensors/korvid/KorvidError.h"

namespace pallex {

// Runs a script through a KorvidClient and shows its output and state in a dialog. The client
// calls the Listener, which never touches widgets itself but posts closures to the main thread.
// Once the script starts, a reader thread takes over its output descriptor and posts each chunk to
// appendOutput(). Posted closures and the reader hold a QPointer, tested on the main thread, so a
// closure that arrives after the dialog is gone does nothing.
class KorvidDiagnosticsView::Listener final : public KorvidClientDelegate {
public:
    explicit Listener(KorvidDiagnosticsView* view) : view_(view) {}

    void korvidClientDidStart(KorvidClient&, UniqueFd output) override {
        QPointer<KorvidDiagnosticsView> view = view_;
        // A reader of its own: the client's thread must go on pumping the output.
        dispatchMain([view, fd = std::make_shared<UniqueFd>(std::move(output))] {
            if (!view) return;
            view->showStatus(tr("Running the diagnosis…"));
            view->reader_ = std::make_unique<NamedThread>("korvid-diag", [view, fd](std::stop_token stop) {
                char buffer[4096];
                while (!stop.stop_requested()) {
                    pollfd ready{fd->get(), POLLIN, 0};
                    // The 100 ms limit lets the loop see a stop request soon even when the script
                    // prints nothing. A blocking read alone could wait forever.
                    if (::poll(&ready, 1, 100) == 0) continue;
                    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
                    if (n < 0 && errno == EINTR) continue;
                    // Zero bytes means the script's side has closed the output. Other read errors
                    // end the reader as well.
                    if (n <= 0) break;
                    // Copies the bytes, because the buffer is filled again while the posted
                    // closure may still be waiting.
                    QByteArray bytes(buffer, int(n));
                    dispatchMain([view, bytes] {
                        if (view) view->appendOutput(bytes);
                    });
                }
            });
        });
    }
    void korvidClientDidTerminate(KorvidClient&, int exitStatus, const QString& message) override {
        QPointer<KorvidDiagnosticsView> view = view_;
        dispatchMain([view, exitStatus, message] {
            if (!view) return;
            if (!message.isEmpty()) view->appendOutput("\n" + message.toUtf8() + "\n");
            view->showStatus(exitStatus == 0 ? tr("The diagnosis is complete.")
                                             : tr("The diagnosis ended with status %1.").arg(exitStatus));
        });
    }
    void korvidClientDidFail(KorvidClient& client, int code, const QString& message) override {
        QPointer<KorvidDiagnosticsView> view = view_;
        // The name is copied here because the client reference is not carried into the closure,
        // which runs later on another thread.
        const QString name = client.name();
        dispatchMain([view, code, message, name] {
            if (!view) return;
            // Cancelling a prompt was the user's own choice, so it is shown without the wording of
            // a connection error.
            view->showStatus(code == int(KorvidError::PromptCancelled) ? tr("Cancelled.")
                                                                       : tr("Cannot connect to %1: %2").arg(name, message));
        });
    }
    std::optional<KorvidCredentials> credentialsForKorvidClient(KorvidClient& client, bool* persist) override {
        // A kept login is used without asking, and *persist is then left untouched. Only when
        // there is none does the user see a prompt.
        if (std::optional<KorvidCredentials> kept = KorvidCredentials::keptCredentials(client)) return kept;
        return KorvidCredentials::promptForCredentials(client, persist);
    }

private:
    QPointer<KorvidDiagnosticsView> view_;
};

// The client parameter is empty after the initializer list, so the body has to use client_.
KorvidDiagnosticsView::KorvidDiagnosticsView(std::unique_ptr<KorvidClient> client, const QString& scriptPath,
                                             QWidget* parent)
    : QDialog(parent),
      client_(std::move(client)),
      listener_(std::make_shared<Listener>(this)),
      output_(new QPlainTextEdit(this)),
      status_(new QLabel(this)) {
    setWindowTitle(tr("Diagnosis of %1").arg(client_->name()));
    output_->setReadOnly(true);
    output_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    output_->setLineWrapMode(QPlainTextEdit::NoWrap);
    output_->setMinimumSize(560, 360);
    status_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(this);
    close_ = buttons->addButton(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(output_);
    layout->addWidget(status_);
    layout->addWidget(buttons);

    QFile script(scriptPath);
    if (!script.open(QIODevice::ReadOnly)) {
        showStatus(tr("Cannot read the diagnosis script %1: %2").arg(scriptPath, script.errorString()));
        // The dialog stays usable and shows the reason. The client was not started, and its
        // delegate is not set.
        return;
    }
    showStatus(tr("Connecting to %1…").arg(client_->name()));
    // Set before run() so that the listener is in place for the first callback.
    client_->setDelegate(listener_);
    client_->run(QString::fromUtf8(script.readAll()), {});
}

KorvidDiagnosticsView::~KorvidDiagnosticsView() {
    // The client is stopped first, then the reader is asked to stop and is destroyed, and the
    // client goes last. reader_ is null when the script never started.
    client_->stop();
    if (reader_) reader_->requestStop();
    reader_.reset();
    client_.reset();
}

// The Close button, Escape and the window's close button all end here through reject(), so the
// script is stopped at once and not only when the dialog is destroyed.
void KorvidDiagnosticsView::done(int result) {
    client_->stop();
    QDialog::done(result);
}

void KorvidDiagnosticsView::appendOutput(const QByteArray& bytes) {
    // The user may have clicked or selected text elsewhere. Moving to the end first clears the
    // selection, which the insertion would otherwise replace. The second move keeps the newest
    // output in view.
    output_->moveCursor(QTextCursor::End);
    // decoder_ remembers an incomplete character between calls. If "ü" (0xC3 0xBC) is split over
    // two reads, the first call holds back 0xC3 and the second yields the letter.
    output_->insertPlainText(decoder_(bytes));
    output_->moveCursor(QTextCursor::End);
}

void KorvidDiagnosticsView::showStatus(const QString& text) { status_->setText(text); }

}  // namespace pallex
