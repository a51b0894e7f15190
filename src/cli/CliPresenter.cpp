/*
 * Answers alerts and path questions with text on standard error and lines from standard input.
 * Both alert routes go through print(), which also records the run's failure under the mutex, and
 * failure() reads it back under the same lock. Both path questions go through ask(), where an
 * empty optional means that no answer could be had.
 */
#include "cli/CliPresenter.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/Dispatch.h"

namespace pallex::cli {

void CliPresenter::print(const Alert& alert, bool isQuestion) {
    std::string text = alert.messageText.toStdString();
    if (!alert.informativeText.isEmpty()) text += "\n  " + alert.informativeText.toStdString();
    std::fprintf(stderr, "\n%s\n", text.c_str());
    // A question the run answered (disconnect from the network?) is not a failure of the run.
    if (alert.style != Alert::Style::Informational && !isQuestion) {
        std::lock_guard lock(mutex_);
        // Later failures are still printed but leave the first message in place.
        if (!failure_) failure_ = alert.informativeText.isEmpty()
                                      ? alert.messageText
                                      : alert.messageText + QLatin1Char(' ') + alert.informativeText;
    }
}

AlertAnswer CliPresenter::runModal(const Alert& alert) {
    // More than one button makes the alert a question, and the answer is the first button, index
    // 0.
    print(alert, alert.buttons.size() > 1);
    return AlertAnswer{0, alert.suppressionState};
}

void CliPresenter::post(const Alert& alert, std::function<void(const AlertAnswer&)> answered) {
    // Not treated as a question even with several buttons, so a warning posted here can become the
    // failure.
    print(alert, false);
    // Without a person to ask, nothing is tried again: "Cancel" where the alert offers it, else the default.
    const int cancel = static_cast<int>(alert.buttons.indexOf(QStringLiteral("Cancel")));
    const AlertAnswer answer{cancel >= 0 ? cancel : 0, alert.suppressionState};
    // The answer is captured by value, so the callback does not need the alert when it runs later.
    if (answered) dispatchMain([answered = std::move(answered), answer] { answered(answer); });
}

std::optional<QString> CliPresenter::ask(const QString& question, const QString& suggestion) {
    if (!interactive_) return std::nullopt;
    std::fprintf(stderr, "%s [%s]: ", qPrintable(question), qPrintable(suggestion));
    std::string line;
    // End of input gives no answer, whereas a blank line accepts the suggestion.
    if (!std::getline(std::cin, line)) return std::nullopt;
    const QString answer = QString::fromStdString(line).trimmed();
    return answer.isEmpty() ? suggestion : answer;
}

std::optional<QString> CliPresenter::chooseFolder(const FolderRequest&) {
    return ask(QStringLiteral("Folder for the capture files"), QStringLiteral("."));
}

std::optional<QString> CliPresenter::chooseSaveDestination(const SaveRequest& request) {
    return ask(QStringLiteral("Save the capture as"), request.suggestedName);
}

std::optional<QString> CliPresenter::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace pallex::cli
