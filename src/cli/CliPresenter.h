// The command-line tool's answers to the controller's questions: alerts are printed on standard error (the
// first warning or critical one becomes the run's failure), folder and save questions are answered from the
// flags or, on a terminal, asked on standard input. Main thread, except post(), which any thread may call.
#pragma once

#include <QString>
#include <mutex>
#include <optional>

#include "platform/Presenter.h"

namespace pallex::cli {

class CliPresenter final : public Presenter {
public:
    explicit CliPresenter(bool interactive) : interactive_(interactive) {}

    AlertAnswer runModal(const Alert& alert) override;
    void post(const Alert& alert, std::function<void(const AlertAnswer&)> answered) override;
    std::optional<QString> chooseFolder(const FolderRequest& request) override;
    std::optional<QString> chooseSaveDestination(const SaveRequest& request) override;

    // The message of the first alert that reported a failure, if any.
    std::optional<QString> failure() const;

private:
    void print(const Alert& alert, bool isQuestion);
    std::optional<QString> ask(const QString& question, const QString& suggestion);

    const bool interactive_;
    mutable std::mutex mutex_;
    std::optional<QString> failure_;
};

}  // namespace pallex::cli
