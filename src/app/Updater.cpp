// New versions of Pallex from the appcast. Main thread only.
#include "app/Updater.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVersionNumber>
#include <QXmlStreamReader>
#include <cerrno>

#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "platform/UserNotifications.h"

namespace pallex {
namespace {

// Fetches an RSS appcast, picks the item with the highest version and tells the user when it is
// above the running one. The timer and the user's command both lead to check(), which keeps its
// request in pending_; the reply's finished signal leads to finishCheck(), which parses it and
// shows the outcome. finishCheck() emits checkFinished on every path, and start() hangs the next
// timer on that signal, so a path that skipped it would end the background checks.
constexpr int kTransferTimeoutMs = 30000;

// The name localhost is matched as text; anything else must be a literal loopback address.
// QHostAddress does no name lookup, so another host name gives a null address and is refused.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Keeps file: and custom schemes out of an item's link, which showUpdate() hands to openUrl_. QUrl
// lowercases the scheme, so HTTPS matches too.
bool isWebPage(const QUrl& url) {
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// One <item>, read up to its end tag.
AppcastItem readItem(QXmlStreamReader& xml) {
    AppcastItem item;
    QUrl enclosure;
    // Each branch must consume its whole element, by readElementText() or skipCurrentElement();
    // otherwise the next call would go down into its children or stop at its end tag as if the
    // item were over.
    while (xml.readNextStartElement()) {
        const bool ours = xml.namespaceUri() == QLatin1String(Updater::kNamespace);
        const QStringView name = xml.name();
        if (name == QLatin1String("enclosure")) {
            enclosure = QUrl(xml.attributes().value(QLatin1String("url")).toString());
            const QXmlStreamAttributes attributes = xml.attributes();
            // Attributes only fill gaps, while the version elements below overwrite, so with 2.0
            // in the attribute and 2.1 in the element the item gets 2.1 in either order.
            if (item.version.isEmpty()) {
                item.version =
                    attributes.value(QLatin1String(Updater::kNamespace), QLatin1String("version")).toString();
            }
            if (item.displayVersion.isEmpty()) {
                item.displayVersion =
                    attributes.value(QLatin1String(Updater::kNamespace), QLatin1String("shortVersionString"))
                        .toString();
            }
            xml.skipCurrentElement();
        } else if (ours && name == QLatin1String("version")) {
            item.version = xml.readElementText().trimmed();
        } else if (ours && name == QLatin1String("shortVersionString")) {
            item.displayVersion = xml.readElementText().trimmed();
        } else if (!ours && name == QLatin1String("title")) {
            item.title = xml.readElementText().trimmed();
        } else if (!ours && name == QLatin1String("link")) {
            item.link = QUrl(xml.readElementText().trimmed());
        } else if (!ours && name == QLatin1String("description")) {
            // readElementText() raises an error on a child element, which makes
            // newestAppcastItem() reject the whole feed; HTML notes therefore have to be escaped
            // or in CDATA.
            item.releaseNotes = xml.readElementText().trimmed();
        } else {
            xml.skipCurrentElement();
        }
    }
    // Done after the loop because the elements may come in any order. Without a web page in either
    // place the link becomes an empty, invalid QUrl, by which newestAppcastItem() drops the item.
    if (!isWebPage(item.link)) item.link = isWebPage(enclosure) ? enclosure : QUrl();
    if (item.displayVersion.isEmpty()) item.displayVersion = item.version;
    return item;
}

}  // namespace

Result<std::optional<AppcastItem>> newestAppcastItem(const QByteArray& document) {
    QXmlStreamReader xml(document);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("rss")) {
        return Error{EINVAL, "The update feed is not an RSS document."};
    }
    std::optional<AppcastItem> newest;
    QVersionNumber newestVersion;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("channel")) {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("item")) {
                xml.skipCurrentElement();
                continue;
            }
            AppcastItem item = readItem(xml);
            const QVersionNumber version = QVersionNumber::fromString(item.version);
            // An item without a version or a page to send the user to cannot be offered.
            if (version.isNull() || !item.link.isValid()) continue;
            // The comparison is by numeric segment, so 1.10 beats 1.9, and the feed's order does
            // not matter; of two equal versions the first stays.
            if (!newest || version > newestVersion) {
                newestVersion = version;
                newest = std::move(item);
            }
        }
    }
    // readNextStartElement() returns false for an error as well as for an end tag, so a truncated
    // feed would look merely short without this check. An item found before the error is
    // discarded.
    if (xml.hasError()) {
        return Error{EINVAL, "The update feed is not well-formed: " + xml.errorString().toStdString()};
    }
    return newest;
}

Updater::Updater(Preferences& preferences, Presenter& presenter, UserNotifications* notifications,
                 std::function<void(const QUrl&)> openUrl, QString currentVersion, QObject* parent)
    : QObject(parent),
      preferences_(preferences),
      presenter_(presenter),
      notifications_(notifications),
      openUrl_(std::move(openUrl)),
      currentVersion_(std::move(currentVersion)),
      network_(std::make_unique<QNetworkAccessManager>()) {
    // Single shot, because checkFinished arms the next run: the interval counts from the end of a
    // check.
    schedule_.setSingleShot(true);
    connect(&schedule_, &QTimer::timeout, this, [this] { checkForUpdatesInBackground(); });
}

Updater::~Updater() {
    if (pending_) pending_->abort();
}

// Reads the preference on each call, so a changed feed counts from the next check. Plain http
// passes for localhost but gives an empty, invalid QUrl for another host.
QUrl Updater::feedUrl() const {
    const QUrl url(preferences_.stringForKey(PreferenceKey::UpdateFeedURL), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return {};
    if (url.scheme() == QLatin1String("https")) return url;
    if (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host())) return url;
    return {};
}

void Updater::start(double firstDelaySeconds, double intervalSeconds) {
    if (!isEnabled()) {
        const QString configured = preferences_.stringForKey(PreferenceKey::UpdateFeedURL);
        if (!configured.isEmpty()) {
            logFormat("Not checking for updates: the feed %s is neither https nor on this machine",
                      qPrintable(configured));
        }
        return;
    }
    updaterWillScheduleUpdateCheck();
    schedule_.start(static_cast<int>(firstDelaySeconds * 1000));
    // A second start() replaces the earlier connection; otherwise both would remain, each with its
    // own interval.
    disconnect(rescheduling_);
    // Each finished check schedules the next one.
    rescheduling_ = connect(this, &Updater::checkFinished, this, [this, intervalSeconds] {
        // A user's check can finish while a scheduled one is still waiting; that timer is left as
        // it is. The feed is looked up again, so clearing the preference ends the chain.
        if (!schedule_.isActive() && isEnabled()) {
            updaterWillScheduleUpdateCheck();
            schedule_.start(static_cast<int>(intervalSeconds * 1000));
        }
    });
}

void Updater::checkForUpdates() {
    check(true);
}

void Updater::checkForUpdatesInBackground() {
    check(false);
}

void Updater::check(bool userInitiated) {
    const QUrl url = feedUrl();
    if (!url.isValid()) return;
    if (pending_) {
        // A check is under way; the user's request wins, so its outcome is shown.
        if (!userInitiated) return;
        // The abort runs finishCheck() for the old reply before returning, which clears pending_,
        // so the new reply must be stored only afterwards.
        pending_->abort();
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = network_->get(request);
    pending_ = reply;
    // The reply is the context object, so the handler goes with it. received is the running total;
    // past 1,048,576 bytes the abort ends the check through finished.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaximumFeedBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, userInitiated] { finishCheck(reply, userInitiated); });
}

void Updater::finishCheck(QNetworkReply* reply, bool userInitiated) {
    reply->deleteLater();
    if (pending_ == reply) pending_ = nullptr;
    Result<std::optional<AppcastItem>> newest = Error{EIO, ""};
    // A background check cancelled by the user's, the timeout or the size limit ends without a
    // word; for a user's check the same error goes on to the alert.
    if (reply->error() == QNetworkReply::OperationCanceledError && !userInitiated) {
        emit checkFinished(false);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        newest = Error{EIO, "The update feed could not be read: " + reply->errorString().toStdString()};
    } else {
        newest = newestAppcastItem(reply->readAll());
    }
    if (!newest) {
        logFormat("Update check failed: %s", newest.error().message.c_str());
        if (userInitiated) {
            Alert alert;
            alert.style = Alert::Style::Critical;
            alert.messageText = QStringLiteral("Update Error!");
            alert.informativeText = QStringLiteral(
                "An error occurred in retrieving update information. Please try "
                "again later.");
            presenter_.runModal(alert);
        }
        emit checkFinished(false);
        return;
    }
    if (!*newest || !isNewer((*newest)->version)) {
        if (userInitiated) {
            Alert alert;
            alert.style = Alert::Style::Informational;
            alert.messageText = QStringLiteral("You\u2019re up to date!");
            alert.informativeText =
                QStringLiteral("Pallex %1 is currently the newest version available.").arg(currentVersion_);
            presenter_.runModal(alert);
        }
        emit checkFinished(false);
        return;
    }
    // Stored before the alert, so availableUpdate() is already right while it is open;
    // checkFinished follows only after the alert has closed.
    availableUpdate_ = **newest;
    showUpdate(**newest, userInitiated);
    emit checkFinished(true);
}

bool Updater::isNewer(const QString& version) const {
    return QVersionNumber::fromString(version) > QVersionNumber::fromString(currentVersion_);
}

void Updater::showUpdate(const AppcastItem& update, bool userInitiated) {
    standardUserDriverWillHandleShowingUpdate(true, update, userInitiated);
    // A scheduled check reminds gently: the notification is all; a click on it checks again, as the user.
    if (!userInitiated && supportsGentleScheduledUpdateReminders()) return;
    standardUserDriverDidReceiveUserAttention(update);
    Alert alert;
    alert.style = Alert::Style::Informational;
    alert.messageText = QStringLiteral("A new version of Pallex is available!");
    alert.informativeText =
        QStringLiteral("Pallex %1 is now available\u2014you have %2. Would you like to download it now?")
            .arg(update.displayVersion, currentVersion_);
    if (!update.releaseNotes.isEmpty()) alert.informativeText += QStringLiteral("\n\n") + update.releaseNotes;
    alert.buttons = {QStringLiteral("Download"), QStringLiteral("Remind Me Later")};
    presenter_.activate();
    // Button 0 is the first entry of alert.buttons, Download; the order of that list decides what
    // opens the page.
    if (presenter_.runModal(alert).button == 0 && openUrl_) openUrl_(update.link);
}

void Updater::updaterWillScheduleUpdateCheck() {
    if (notifications_ == nullptr) return;
    notifications_->requestAuthorization(
        NotificationAuthorizationAlert | NotificationAuthorizationSound | NotificationAuthorizationBadge,
        [](bool) {});
}

void Updater::standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const AppcastItem& update,
                                                        bool userInitiated) {
    (void)handleShowingUpdate;
    if (userInitiated || notifications_ == nullptr) return;
    NotificationRequest request;
    // The fixed identifier is what UpdateNotificationRouter compares to recognise a click and what
    // the removal below uses, so the three must agree.
    request.identifier = QString::fromLatin1(kNotificationIdentifier);
    request.title = QStringLiteral("A new version of Pallex is available!");
    request.body =
        QStringLiteral("%1 %2 is now available.").arg(QStringLiteral("Pallex"), update.displayVersion);
    notifications_->post(request);
}

void Updater::standardUserDriverDidReceiveUserAttention(const AppcastItem&) {
    if (notifications_ != nullptr)
        notifications_->removeDeliveredNotification(QString::fromLatin1(kNotificationIdentifier));
}

}  // namespace pallex
