// Presenters for tests. Main thread.
#pragma once

#include <vector>

#include "platform/Presenter.h"

namespace pallex::test {

// Every question gets the default answer, choosers are cancelled: for tests that do not look at what is asked.
class QuietPresenter final : public Presenter {
public:
    AlertAnswer runModal(const Alert&) override { return {}; }
    void post(const Alert&, std::function<void(const AlertAnswer&)>) override {}
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }
};

// Notes every alert and gives each the same answer (posted ones too, at once); choosers are cancelled.
class RecordingPresenter final : public Presenter {
public:
    AlertAnswer runModal(const Alert& alert) override {
        alerts.push_back(alert);
        return answer;
    }
    void post(const Alert& alert, std::function<void(const AlertAnswer&)> answered) override {
        alerts.push_back(alert);
        if (answered) answered(answer);
    }
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }

    std::vector<Alert> alerts;
    AlertAnswer answer;
};

}  // namespace pallex::test
