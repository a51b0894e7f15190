// One Pallex per session over the session bus. Main thread only.
#include "app/SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include "platform/Log.h"

namespace pallex {
namespace {
// Lets the first instance hold a session-bus name and turns D-Bus calls from later launches into
// Qt signals. claim publishes the object and asks for the name, and its Role tells the caller
// whether to carry on or to call reopenRunningInstance. That call arrives at the adaptor of the
// owning process, which emits reopenRequested on its SingleInstance. registered_ and owner_ record
// what this instance really holds, so release undoes just that.
constexpr char kApplicationInterface[] = "org.freedesktop.Application";
constexpr int kReopenTimeoutMs = 5000;
}  // namespace

// The desktop's standard interface for activating a running application, so that launchers and
// `gdbus call … Activate` reach us the same way a second launch does.
class SingleInstanceAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit SingleInstanceAdaptor(SingleInstance* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

public slots:
    void Activate(const QVariantMap& platformData) {
        (void)platformData;
        // The caller waits in a blocking call until this slot returns, so directly connected
        // handlers use up part of its timeout.
        emit owner_->reopenRequested();
    }
    void ActivateAction(const QString& name, const QVariantList& parameters,
                        const QVariantMap& platformData) {
        (void)platformData;
        emit owner_->actionRequested(name, parameters);
    }

private:
    SingleInstance* owner_;
};

SingleInstance::SingleInstance(QString identifier, QDBusConnection bus, QObject* parent)
    : QObject(parent), identifier_(std::move(identifier)), bus_(std::move(bus)) {
    new SingleInstanceAdaptor(this);  // owned by this object
}

SingleInstance::~SingleInstance() {
    release();
}

// Caller and owner both derive the path here, so they meet at the same object: com.example.my-app
// becomes /com/example/my_app.
QString SingleInstance::objectPathFor(const QString& identifier) {
    QString path = QLatin1Char('/') + identifier;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    path.replace(QLatin1Char('-'), QLatin1Char('_'));  // object paths allow [A-Za-z0-9_] only
    return path;
}

SingleInstance::Role SingleInstance::claim() {
    if (!bus_.isConnected()) {
        logFormat("No session bus (%s): a second Pallex could start beside this one",
                  qPrintable(bus_.lastError().message()));
        return Role::Alone;
    }
    // A repeated claim skips this step, because the path is already taken by this object on the
    // same connection.
    if (!registered_) {
        registered_ = bus_.registerObject(objectPathFor(identifier_), this, QDBusConnection::ExportAdaptors);
        if (!registered_)
            logFormat("Could not publish %s on the session bus", qPrintable(objectPathFor(identifier_)));
    }
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus_.interface()->registerService(identifier_, QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        logFormat("Could not ask for the bus name %s: %s", qPrintable(identifier_),
                  qPrintable(reply.error().message()));
        // A bus that is connected but does not answer the request is treated like a missing one.
        return Role::Alone;
    }
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        owner_ = true;
        return Role::Primary;
    }
    return Role::Secondary;
}

Result<void> SingleInstance::reopenRunningInstance() {
    QDBusMessage call = QDBusMessage::createMethodCall(identifier_, objectPathFor(identifier_),
                                                       QString::fromLatin1(kApplicationInterface),
                                                       QStringLiteral("Activate"));
    // Activate takes one map of platform data, so an empty one is sent to match its signature.
    call << QVariantMap{};
    const QDBusMessage answer = bus_.call(call, QDBus::Block, kReopenTimeoutMs);
    // A timeout arrives as an error message too, so it needs no case of its own.
    if (answer.type() == QDBusMessage::ErrorMessage) {
        return Error{1, "The running Pallex did not answer: " + answer.errorMessage().toStdString()};
    }
    return {};
}

void SingleInstance::release() {
    // The name goes first: while others can still find it, the object behind it is there to
    // answer. A secondary instance has owner_ false and leaves the other's name alone. Clearing
    // the flags lets the destructor call this again after an explicit release.
    if (owner_) {
        bus_.interface()->unregisterService(identifier_);
        owner_ = false;
    }
    if (registered_) {
        bus_.unregisterObject(objectPathFor(identifier_));
        registered_ = false;
    }
}

}  // namespace pallex

#include "SingleInstance.moc"
