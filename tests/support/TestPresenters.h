// Presenters for tests. QuietPresenter and RecordingPresenter: main thread; ScriptedPresenter: any thread, as
// the controller's capture and delivery threads post alerts.
#pragma once

#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Presenter.h"

namespace pallex::test {

// Every question gets the default answer, choosers are cancelled: for tests that do not look at what is
// asked.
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

// Notes every alert from any thread and answers as scripted: modal questions with modalAnswer; posted alerts
// only when `button` is set, with its choice, on the main thread as the tray does; the folder chooser and the
// save panel with folderAnswer and saveAnswer (the save panel's suggested name is kept).
class ScriptedPresenter final : public Presenter {
public:
    AlertAnswer runModal(const Alert& alert) override {
        record(alert);
        return modalAnswer;
    }
    void post(const Alert& alert, std::function<void(const AlertAnswer&)> answered) override {
        record(alert);
        if (!answered || !button) return;
        const AlertAnswer answer{button(alert), false};
        dispatchMain([answered = std::move(answered), answer] { answered(answer); });
    }
    std::optional<QString> chooseFolder(const FolderRequest&) override { return folderAnswer; }
    std::optional<QString> chooseSaveDestination(const SaveRequest& request) override {
        savePanelName = request.suggestedName;
        saveRequest = request;
        return saveAnswer;
    }

    std::vector<Alert> alerts() const {
        std::lock_guard lock(mutex_);
        return alerts_;
    }
    QStringList messages() const {
        QStringList out;
        for (const Alert& a : alerts()) out << a.messageText;
        return out;
    }
    QStringList informativeTexts() const {
        QStringList out;
        for (const Alert& a : alerts()) out << a.informativeText;
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        alerts_.clear();
    }

    AlertAnswer modalAnswer;
    std::function<int(const Alert&)>
        button;  // the answer to a posted alert; unset: posted alerts go unanswered
    std::optional<QString> folderAnswer;
    std::optional<QString> saveAnswer;
    QString savePanelName;
    SaveRequest saveRequest;  // the last save panel asked for

private:
    void record(const Alert& alert) {
        std::lock_guard lock(mutex_);
        alerts_.push_back(alert);
    }
    mutable std::mutex mutex_;
    std::vector<Alert> alerts_;
};

}  // namespace pallex::test
