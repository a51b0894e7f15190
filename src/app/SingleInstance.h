// One Pallex per session: the first instance owns the session-bus name of its identifier and answers
// org.freedesktop.Application.Activate; a second launch finds the name taken, asks the owner to reopen, and
// exits. Launchers may also ask for a named action (ActivateAction). Main thread only (the bus delivers
// Activate on the thread that owns this object).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "platform/Result.h"

namespace pallex {

class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Role {
        Primary,    // we own the name: carry on, reopenRequested() follows later launches
        Secondary,  // another instance owns it: reopenRunningInstance(), then exit
        Alone,      // no session bus: carry on without single-instance protection
    };

    // identifier: a well-known bus name ("com.quorvane.pallex2"); its object path follows from it.
    explicit SingleInstance(QString identifier, QDBusConnection bus = QDBusConnection::sessionBus(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Publishes the Activate object, then asks for the name without queueing, so that a launch that loses a
    // race still finds a complete first instance to call.
    Role claim();
    // Asks the instance that owns the name to reopen; waits for its answer (a few seconds at most).
    Result<void> reopenRunningInstance();
    // Gives the name up (the bus also does so when the process ends).
    void release();

    const QString& identifier() const { return identifier_; }
    // "/com/quorvane/pallex2" for "com.quorvane.pallex2".
    static QString objectPathFor(const QString& identifier);

signals:
    // Another launch asked this instance to reopen.
    void reopenRequested();
    // A launcher asked for one of the application's actions (org.freedesktop.Application.ActivateAction):
    // its name and parameters, as given.
    void actionRequested(const QString& name, const QVariantList& parameters);

private:
    friend class SingleInstanceAdaptor;

    QString identifier_;
    QDBusConnection bus_;
    bool registered_ = false;
    bool owner_ = false;
};

}  // namespace pallex
