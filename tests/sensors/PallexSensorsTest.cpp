// The sensor registry on a private preferences file: records, order, persistence, import and export files,
// and what discovery adds through a browser that reports services the way the platform's resolver does. Test
// main thread.
#include "sensors/PallexSensors.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

// Stands in for the DNS-SD browser: remembers what it browses, and reports services only while browsing, as
// the real one stops calling back once stopped.
class FakeBrowser final : public ServiceBrowser {
public:
    // Keeps the latest arguments and handlers without calling back, so services appear when a test
    // calls resolve(). The starts counter is not reset by stop(), which lets a test tell a second
    // start from a browser that simply stayed on.
    void startBrowsing(const QString& browsedType, const QString& browsedDomain, double timeout,
                       Handlers handlers) override {
        type = browsedType;
        domain = browsedDomain;
        resolveTimeout = timeout;
        handlers_ = std::move(handlers);
        browsing = true;
        ++starts;
    }
    // Lowers the flag but keeps the handlers and the recorded type and domain; the flag alone
    // makes later reports silent.
    void stop() override { browsing = false; }

    // Calls the handler directly on the caller's thread, so a test can check the registry on the
    // next line without running an event loop. Before startBrowsing() the report is dropped, so
    // discovery has to be started first.
    void resolve(const ResolvedService& service) {
        if (browsing) handlers_.resolved(service);
    }
    // The name is the announced service name, which may differ from the name of the record it
    // produced: "sensor1" below yields a record called "WLAN Pi M4".
    void remove(const QString& name) {
        if (browsing) handlers_.removed(name);
    }

    QString type;
    QString domain;
    double resolveTimeout = 0;
    bool browsing = false;
    int starts = 0;

private:
    Handlers handlers_;
};

// Builds a service with exactly one address. A test that needs several fills in ResolvedService
// itself, in the same order: name, host, addresses, TXT values.
ResolvedService service(const QString& name, const QString& host, const QString& address,
                        QMap<QString, QByteArray> txt) {
    return {name, host, {QHostAddress(address)}, std::move(txt)};
}

// A record without a name gives an empty string instead of being left out, so the result has as
// many entries as the list and a size mismatch still shows.
QStringList names(const QList<QVariantMap>& records) {
    QStringList out;
    for (const QVariantMap& r : records) out << r.value("name").toString();
    return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary
// directory and no stored sensors. Within a test, fresh() plays the restart: the registry is
// rebuilt while the preferences object stays.
class PallexSensorsTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A registry as a new process would make it, on the same preferences file.
    PallexSensors& fresh() {
        // The old registry goes away before its successor is built, so two never work on the same
        // preferences at once. A reference from an earlier sensors() call is dead from here on,
        // and a signal spy has to be attached again.
        registry_.reset();
        auto http = std::make_unique<FakeBrowser>();
        auto ssh = std::make_unique<FakeBrowser>();
        // The raw pointers are taken before the moves below, which leave both unique_ptrs null.
        http_ = http.get();
        ssh_ = ssh.get();
        registry_ = std::make_unique<PallexSensors>(preferences_, std::move(http), std::move(ssh));
        return *registry_;
    }
    PallexSensors& sensors() { return *registry_; }
    // The address follows from the name: "A" gets "a.lan". The insertion index is asked for again
    // on each round because the previous addition may have shifted it; the records end up in the
    // order given.
    void addUsers(const QStringList& userNames) {
        for (const QString& name : userNames) {
            sensors().addSensorWithName(name, name.toLower() + ".lan", std::nullopt,
                                        sensors().indexForNewUserSensor());
        }
    }
    // A sensor found on the network, as the SSH browser reports it.
    void discover(const QString& model, const QString& host) {
        // Kind 1 is the SSH browser, and it must be browsing or the fake drops the report.
        // discover("Pi", "pi") announces service "Pi-svc" on "pi.local.", and the record is named
        // "Pi" after the model, not after the service.
        sensors().startDiscoveryFor(1);
        ssh_->resolve(service(model + "-svc", host + ".local.", "192.168.1.40", {{"model", model.toUtf8()}}));
    }
    QString write(const QString& name, const QByteArray& bytes) {
        return test::writeFile(dir_.filePath(name), bytes);
    }

    // Member order matters here: preferences_ takes its path from dir_, and the registry is built
    // on preferences_. Destruction runs in reverse, so the registry goes first and the directory
    // is deleted last.
    QTemporaryDir dir_;
    Preferences preferences_{dir_.filePath("pallex.conf")};
    std::unique_ptr<PallexSensors> registry_;
    // Not owned: the registry received the browsers, so these two pointers are valid until the
    // next fresh() replaces them.
    FakeBrowser* http_ = nullptr;
    FakeBrowser* ssh_ = nullptr;
};

TEST_F(PallexSensorsTest, AddedSensorsStoreAPortOnlyWhenItIsNot22AndSurviveARestart) {
    QSignalSpy added(&sensors(), &PallexSensors::sensorAddedNotification);
    const struct {
        const char* name;
        std::optional<int> port;
        QVariant stored;
    } cases[] = {{"none", std::nullopt, QVariant()}, {"ssh", 22, QVariant()}, {"other", 2222, 2222}};
    for (const auto& c : cases)
        sensors().addSensorWithName(c.name, "10.0.0.1", c.port, 99);  // clamped: the end
    ASSERT_EQ(added.count(), 3);
    discover("Pi", "pi");
    // A copy, so it can still be compared after fresh() has destroyed the registry it came from.
    const QList<QVariantMap> list = sensors().sensors();
    ASSERT_EQ(names(list), (QStringList{"none", "ssh", "other", "Pi"}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const QVariantMap& r = list[static_cast<qsizetype>(i)];
        // value() on a missing key returns an invalid QVariant, which is what the "none" and "ssh"
        // rows expect; a stored 22 would fail here.
        EXPECT_EQ(r.value("port"), cases[i].stored) << cases[i].name;
        EXPECT_EQ(r.value("type"), "generic");
        EXPECT_EQ(r.value("favorite"), true);
        EXPECT_EQ(r.value("local"), false);
        EXPECT_EQ(QUuid::fromString(r.value("uuid").toString()).isNull(), false);
        EXPECT_EQ(added.at(static_cast<int>(i)).at(0).toMap(), r);
    }
    EXPECT_NE(list[0].value("uuid"), list[1].value("uuid"));

    const QVariantMap stored = preferences_.objectForKey(PreferenceKey::Korvids).toMap();
    EXPECT_EQ(stored.value("Version"), 1);
    EXPECT_EQ(stored.value("Sensors").toList().size(), 3) << "discovered sensors are never persisted";
    // Whole records are compared, uuid included, so a reload must bring back the stored uuid
    // instead of making a new one. mid(0, 3) leaves out the discovered "Pi".
    EXPECT_EQ(fresh().sensors(), list.mid(0, 3));
}

TEST_F(PallexSensorsTest, MovesLandInTheGapNamedBeforeTheRemoval) {
    // With four records, from runs 0 to 3 and to names one of the gaps 0 to 4. For {0, 3}, gap 3
    // lies between C and D in the original list, so A lands after C: B, C, A, D. {4, 0} fails
    // because 4 is a gap but not a record, and {0, 5} because there is no gap 5.
    const struct {
        qsizetype from, to;
        bool moved;
        QStringList order;
    } cases[] = {
        {0, 3, true, {"B", "C", "A", "D"}},   {3, 0, true, {"D", "A", "B", "C"}},
        {0, 4, true, {"B", "C", "D", "A"}},   {1, 1, true, {"A", "B", "C", "D"}},
        {4, 0, false, {"A", "B", "C", "D"}},  {0, 5, false, {"A", "B", "C", "D"}},
        {-1, 0, false, {"A", "B", "C", "D"}},
    };
    for (const auto& c : cases) {
        // The stored list is cleared before the registry is rebuilt; otherwise the new one would
        // load the previous case's four sensors and end up with eight.
        preferences_.removeObjectForKey(PreferenceKey::Korvids);
        fresh();
        addUsers({"A", "B", "C", "D"});
        QSignalSpy sorted(&sensors(), &PallexSensors::sensorSortingChangedNotification);
        EXPECT_EQ(sensors().moveSensorAtIndex(c.from, c.to), c.moved) << c.from << "→" << c.to;
        EXPECT_EQ(names(sensors().sensors()), c.order) << c.from << "→" << c.to;
        // {1, 1} leaves the order as it was but still counts as a move, with one notification. The
        // check comes before fresh() below, which destroys the registry the spy watches.
        EXPECT_EQ(sorted.count(), c.moved ? 1 : 0);
        EXPECT_EQ(names(fresh().sensors()), c.order) << "persisted";
    }
}

TEST_F(PallexSensorsTest, IndexedAccessOutOfRangeChangesNothing) {
    addUsers({"A", "B"});
    QSignalSpy changed(&sensors(), &PallexSensors::sensorChangedNotification);
    QSignalSpy removed(&sensors(), &PallexSensors::sensorRemovedNotification);
    // With two records, index 2 is the first one past the end, and -1 lies before the start.
    EXPECT_FALSE(sensors().sensorAtIndex(2));
    EXPECT_FALSE(sensors().sensorAtIndex(-1));
    const QVariantMap a = *sensors().sensorAtIndex(0);
    QVariantMap edited = a;
    edited["favorite"] = false;
    EXPECT_FALSE(sensors().replaceSensorAtIndex(2, edited));
    EXPECT_EQ(changed.count(), 0);

    ASSERT_TRUE(sensors().replaceSensorAtIndex(0, edited));
    ASSERT_EQ(changed.count(), 1);
    // The notification carries both versions under "new" and "old", so a listener can find the
    // record it held before the edit.
    EXPECT_EQ(changed.at(0).at(0).toMap(), (QVariantMap{{"new", edited}, {"old", a}}));
    // Removal goes by the whole record, not by uuid: a and edited differ in "favorite" alone, yet
    // a is no longer found. Callers must pass the current copy.
    EXPECT_FALSE(sensors().removeSensor(a)) << "the old record is no longer listed";
    EXPECT_TRUE(sensors().removeSensor(edited));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(names(fresh().sensors()), QStringList{"B"});
}

TEST_F(PallexSensorsTest, ImportUpdatesByTrimmedNameAndAddsAheadOfDiscoveredSensors) {
    sensors().addSensorWithName("A", "old.lan", 2222, 0);
    QVariantMap a = *sensors().sensorAtIndex(0);
    // New sensors start as favorites, so false here reveals whether the import keeps the existing
    // value or resets it to the default.
    a["favorite"] = false;
    sensors().replaceSensorAtIndex(0, a);
    discover("Pi", "pi");
    // Ten entries: A updates, B and G are added, seven are skipped. Those are the two non-objects
    // 42 and "C", the empty name, D with a blank address, E with a port given as text, F with a
    // port above 65535, and the name with a line break inside, which trimming does not remove.
    const QString file = write("import.json", R"([
        {"name": "  A ", "address": " 10.0.0.9\n"},
        {"name": "B", "address": "b.lan", "port": 2200},
        42, "C", {"name": "", "address": "x"}, {"name": "D", "address": "  "},
        {"name": "E", "address": "e.lan", "port": "seven"}, {"name": "F", "address": "f.lan", "port": 70000},
        {"name": "G", "address": "g.lan", "port": 22}, {"name": "H\nI", "address": "h.lan"}
    ])");
    const Result<SensorImportSummary> imported = sensors().importFromURL(QUrl::fromLocalFile(file));
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->added, 2);
    EXPECT_EQ(imported->updated, 1);
    EXPECT_EQ(imported->skipped, 7);

    const QList<QVariantMap> list = sensors().sensors();
    // Pi was listed before the import, yet B and G go ahead of it: user sensors stay in front of
    // discovered ones.
    ASSERT_EQ(names(list), (QStringList{"A", "B", "G", "Pi"}));
    EXPECT_EQ(list[0].value("address"), "10.0.0.9");
    EXPECT_EQ(list[0].value("port"), 2222) << "no port imported: the old one stays";
    EXPECT_EQ(list[0].value("uuid"), a.value("uuid"));
    EXPECT_EQ(list[0].value("favorite"), false);
    EXPECT_EQ(list[1].value("port"), 2200);
    // A newly added sensor drops port 22, as addSensorWithName() does.
    EXPECT_FALSE(list[2].contains("port"));

    // An update stores the imported port as given, 22 too.
    ASSERT_TRUE(sensors().importFromData(R"([{"name": "A", "address": "a.lan", "port": 22}])"));
    EXPECT_EQ(sensors().sensorAtIndex(0)->value("port"), 22);
}

TEST_F(PallexSensorsTest, ExportWritesUserSensorsWithoutUuidOrLocalAndImportsBack) {
    sensors().addSensorWithName("A", "a.lan", 2222, 0);
    discover("Pi", "pi");
    const QString file = dir_.filePath("export.json");
    // The file already exists with other text, so the export has to replace it whole; leftover
    // bytes would also break the JSON parse below.
    write("export.json", "stale contents that must be replaced");
    ASSERT_TRUE(sensors().exportToURL(QUrl::fromLocalFile(file)));
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    EXPECT_TRUE(bytes.contains("\n    ")) << "pretty-printed";
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    // The discovered Pi is in the registry but not in the file.
    ASSERT_EQ(array.size(), 1);
    EXPECT_EQ(
        array[0].toObject(),
        (QJsonObject{
            {"type", "generic"}, {"name", "A"}, {"address", "a.lan"}, {"port", 2222}, {"favorite", true}}));
    EXPECT_EQ(QDir(dir_.path()).entryList({"export*"}, QDir::Files), QStringList{"export.json"})
        << "no temporary file left beside it";

    // The directory "missing" does not exist, so the file cannot be created. The error text must
    // name the path so that the user can tell which export failed.
    const Result<void> failed =
        sensors().exportToURL(QUrl::fromLocalFile(dir_.filePath("missing/export.json")));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("missing/export.json"), std::string::npos)
        << failed.error().message;

    // Without clearing the stored list, the import would find A already there and update it, which
    // proves nothing about the file being enough to recreate it.
    preferences_.removeObjectForKey(PreferenceKey::Korvids);
    ASSERT_TRUE(fresh().importFromURL(QUrl::fromLocalFile(file)));
    ASSERT_EQ(names(sensors().sensors()), QStringList{"A"});
    EXPECT_EQ(sensors().sensorAtIndex(0)->value("port"), 2222);
}

TEST_F(PallexSensorsTest, MalformedStoredListsAndImportFilesNeverCrash) {
    const struct {
        const char* what;
        QVariant korvids;
        QStringList loaded;
    } stored[] = {
        {"a list", QVariantList{QVariantMap{{"name", "A"}, {"address", "a"}}}, {}},
        {"text", QStringLiteral("sensors"), {}},
        {"Sensors not a list", QVariantMap{{"Sensors", "x"}}, {}},
        {"bad entries",
         QVariantMap{{"Sensors", QVariantList{1, QVariantMap{{"name", "no address"}},
                                              QVariantMap{{"name", 5}, {"address", "a"}},
                                              QVariantMap{{"name", "ok"}, {"address", "h"}}}}},
         {"ok"}},
    };
    // Each stored value is loaded by a new registry. Bad entries are dropped one by one: the
    // number, the record without an address and the one whose name is 5 go, while "ok" survives.
    // That map has no "Version" key either, and loading does not depend on it.
    for (const auto& c : stored) {
        preferences_.setObject(PreferenceKey::Korvids, c.korvids);
        EXPECT_EQ(names(fresh().sensors()), c.loaded) << c.what;
    }
    // The last case above left "ok" in the registry, so the final comparison shows that failed
    // imports keep an existing list, not just an empty one.
    const QList<QVariantMap> kept = sensors().sensors();
    const struct {
        const char* what;
        QString path;
        int code;
    } files[] = {
        {"missing", dir_.filePath("missing.json"), SensorFileReadError},
        {"a directory", dir_.path(), SensorFileReadError},
        {"empty", write("empty.json", ""), SensorFileParseError},
        {"not JSON", write("bad.json", "[{\"name\": \"A\", "), SensorFileParseError},
        {"an object", write("object.json", R"({"name": "A", "address": "a"})"), SensorFileParseError},
    };
    // A file that cannot be read and one that cannot be used have different codes. Zero bytes are
    // readable but not JSON, so that is a parse error, and so is a valid JSON object, because the
    // top level must be an array.
    for (const auto& c : files) {
        const Result<SensorImportSummary> imported = sensors().importFromURL(QUrl::fromLocalFile(c.path));
        ASSERT_FALSE(imported) << c.what;
        EXPECT_EQ(imported.error().code, c.code) << c.what;
        EXPECT_NE(imported.error().message.find(c.path.toStdString()), std::string::npos)
            << imported.error().message;
    }
    EXPECT_EQ(sensors().sensors(), kept);
}

TEST_F(PallexSensorsTest, SearchStartsHttpAtOnceAndSshLaterUnlessCancelled) {
    sensors().searchForSensors();
    EXPECT_TRUE(http_->browsing);
    EXPECT_EQ(http_->type, "_http._tcp");
    EXPECT_EQ(http_->domain, "local.");
    EXPECT_EQ(http_->resolveTimeout, 5.0);
    EXPECT_FALSE(ssh_->browsing);
    // qWait() runs the event loop, so a delayed start could fire during it. SSH must still be idle
    // after this second and then start within the next three.
    QTest::qWait(1000);
    EXPECT_FALSE(ssh_->browsing);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ssh_->browsing; }, 3000));
    EXPECT_EQ(ssh_->type, "_ssh._tcp.");

    sensors().searchForSensors();
    sensors().cancelSearchForSensors();
    EXPECT_FALSE(http_->browsing);
    QTest::qWait(2000);
    EXPECT_FALSE(ssh_->browsing) << "a cancelled search does not start the SSH browser later";
    // The flag alone would miss a start that was followed by a stop; the counter stays at the 1
    // from the first search.
    EXPECT_EQ(ssh_->starts, 1);
}

TEST_F(PallexSensorsTest, ResolvedServicesBecomeDiscoveredSensorsOrAttachedWlanPis) {
    addUsers({"User"});
    QSignalSpy added(&sensors(), &PallexSensors::sensorAddedNotification);
    QSignalSpy removed(&sensors(), &PallexSensors::sensorRemovedNotification);
    sensors().startDiscoveryFor(1);
    sensors().startDiscoveryFor(7);                                              // no such kind
    ssh_->resolve(service("nas", "nas.local.", "192.168.1.2", {}));              // neither model nor id
    ssh_->resolve(service("router", "", "192.168.1.1", {{"model", "router"}}));  // the model is its own name
    EXPECT_EQ(added.count(), 0);

    // The IPv6 link-local address comes first on purpose: the record takes its address from the
    // host name, with the trailing dot removed, so the order of the IPs does not show. Both name
    // and uuid come from the model.
    const ResolvedService sensor{"sensor1",
                                 "sensor1.local.",
                                 {QHostAddress("fe80::1"), QHostAddress("192.168.1.7")},
                                 {{"model", "WLAN Pi M4"}}};
    ssh_->resolve(sensor);
    ssh_->resolve(sensor);  // resolved again: still one record
    const QList<QVariantMap> list = sensors().sensors();
    ASSERT_EQ(names(list), (QStringList{"User", "WLAN Pi M4"}));
    EXPECT_EQ(list[1], (QVariantMap{{"type", "generic"},
                                    {"name", "WLAN Pi M4"},
                                    {"address", "sensor1.local"},
                                    {"favorite", true},
                                    {"uuid", "WLAN Pi M4"},
                                    {"local", true}}));

    // This service has a model too, but its id and its address on the direct link make it an
    // attached WLAN Pi. It goes into a separate list, with a fixed display name, the host as uuid,
    // and no "favorite" or "local" keys.
    const ResolvedService attached =
        service("wlanpi-usb", "wlanpi-1a2b.local.", "198.18.42.1", {{"id", "wlanpi"}, {"model", "wlanpi"}});
    ssh_->resolve(attached);
    ssh_->resolve(attached);
    ASSERT_EQ(sensors().wlanpiSensors().size(), 1);
    EXPECT_EQ(sensors().wlanpiSensors()[0], (QVariantMap{{"type", "wlanpi"},
                                                         {"name", "WLAN Pi"},
                                                         {"address", "wlanpi-1a2b.local"},
                                                         {"uuid", "wlanpi-1a2b.local"}}));
    // One for the network sensor and one for the attached device: both kinds use the same
    // notification, and resolving either again adds none.
    EXPECT_EQ(added.count(), 2);
    // The same machine reached over the network is the attached one, not a second sensor.
    ssh_->resolve(service("wlanpi-net", "wlanpi-1a2b.local.", "192.168.1.9", {{"id", "wlanpi"}}));
    EXPECT_EQ(sensors().sensors().size(), 2);

    // Services are withdrawn by announced name, so the registry has to remember which service
    // produced which record; neither record contains "wlanpi-usb" or "sensor1" as its name.
    ssh_->remove("wlanpi-usb");
    ssh_->remove("sensor1");
    EXPECT_TRUE(sensors().wlanpiSensors().isEmpty());
    EXPECT_EQ(names(sensors().sensors()), QStringList{"User"});
    EXPECT_EQ(removed.count(), 2);
    sensors().cancelDiscoveryFor(1);
    ssh_->resolve(sensor);
    EXPECT_EQ(sensors().sensors().size(), 1) << "nothing is reported after the browser is stopped";
}

TEST_F(PallexSensorsTest, NamesInAnyScriptSurvivePersistenceExportAndImport) {
    const QString name = QStringLiteral("Café Ørsted 東京 Ω");
    sensors().addSensorWithName(name, "cafe.lan", std::nullopt, 0);
    ASSERT_EQ(names(fresh().sensors()), QStringList{name}) << "after a restart";

    const QString file = dir_.filePath("export.json");
    ASSERT_TRUE(sensors().exportToURL(QUrl::fromLocalFile(file)));
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_TRUE(in.readAll().contains(name.toUtf8())) << "written as UTF-8";

    preferences_.removeObjectForKey(PreferenceKey::Korvids);
    ASSERT_TRUE(fresh().sensors().isEmpty());
    const Result<SensorImportSummary> imported = sensors().importFromURL(QUrl::fromLocalFile(file));
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->added, 1);
    // Read back through a new registry, which shows that the import was saved and not just held in
    // memory.
    EXPECT_EQ(names(fresh().sensors()), QStringList{name});

    // A file written elsewhere by hand, names spelled in UTF-8: an update by the same name, not a new sensor.
    ASSERT_TRUE(sensors().importFromData(
        QStringLiteral(R"([{"name": " %1 ", "address": "10.0.0.5"}])").arg(name).toUtf8()));
    // The spaces around the imported name are trimmed before the match, so the entry finds the
    // existing sensor and changes its address.
    ASSERT_EQ(sensors().sensors().size(), 1);
    EXPECT_EQ(sensors().sensorAtIndex(0)->value("address"), "10.0.0.5");
}

TEST_F(PallexSensorsTest, RemovedServicesTakeOnlyTheRecordsTheyFound) {
    sensors().startDiscoveryFor(0);
    sensors().startDiscoveryFor(1);
    // The names overlap deliberately: "lab" begins "lab-pi-2" and "lab-usb", so a registry
    // matching by prefix would remove too much.
    ssh_->resolve(service("lab-pi-2", "lab-pi-2.local.", "192.168.1.20", {{"model", "Lab Pi 2"}}));
    ssh_->resolve(service("lab", "lab.local.", "192.168.1.21", {{"model", "Lab"}}));
    ssh_->resolve(service("usb", "lab-usb.local.", "169.254.42.1", {{"id", "wlanpi"}, {"model", "wlanpi"}}));
    ASSERT_EQ(names(sensors().sensors()), (QStringList{"Lab Pi 2", "Lab"}));
    ASSERT_EQ(sensors().wlanpiSensors().size(), 1);

    // Names that only begin an address, and services of the other browser, are other services.
    for (const char* name : {"lab", "lab-usb", "lab-pi", "usb"}) http_->remove(name);
    // "lab-pi" is a mere beginning of a service name, and "lab-usb" is the host of the attached
    // device, whose service is called "usb". Neither was announced as a service, so nothing may
    // go.
    ssh_->remove("lab-pi");
    ssh_->remove("lab-usb");
    EXPECT_EQ(names(sensors().sensors()), (QStringList{"Lab Pi 2", "Lab"}));
    EXPECT_EQ(sensors().wlanpiSensors().size(), 1);

    ssh_->remove("lab");
    EXPECT_EQ(names(sensors().sensors()), QStringList{"Lab Pi 2"});
    ssh_->remove("usb");
    EXPECT_TRUE(sensors().wlanpiSensors().isEmpty());
}

TEST_F(PallexSensorsTest, ASensorSeenOverHttpAndSshStaysWhileEitherIsThere) {
    QSignalSpy removed(&sensors(), &PallexSensors::sensorRemovedNotification);
    sensors().startDiscoveryFor(0);
    sensors().startDiscoveryFor(1);
    const struct {
        FakeBrowser* first;
        FakeBrowser* second;
    } orders[] = {{http_, ssh_}, {ssh_, http_}};
    // The second pass swaps the browsers, so the result must not depend on which one saw the
    // sensor first. Each pass ends with an empty list, ready for the next.
    for (const auto& order : orders) {
        // Drops the removal signal of the previous pass, which would otherwise spoil the counts of
        // 0 and 1 below.
        removed.clear();
        order.first->resolve(service("pi", "pi.local.", "192.168.1.30", {{"model", "Pi"}}));
        order.second->resolve(service("pi web", "pi.local.", "192.168.1.30", {{"model", "Pi"}}));
        // Two service names with the same host and model share one record, which then has two
        // announcements behind it and goes with the last of them.
        ASSERT_EQ(names(sensors().sensors()), QStringList{"Pi"});

        order.first->remove("pi");
        EXPECT_EQ(names(sensors().sensors()), QStringList{"Pi"}) << "the other service still announces it";
        EXPECT_EQ(removed.count(), 0);
        order.second->remove("pi web");
        EXPECT_TRUE(sensors().sensors().isEmpty());
        EXPECT_EQ(removed.count(), 1);
    }

    // Attached WLAN Pis too: two services on the link address make one record that outlives the first.
    ssh_->resolve(service("wlanpi ssh", "wlanpi.local.", "10.42.0.1", {{"id", "wlanpi"}}));
    // Neither announcement has a model: for an attached device the id and the link address are
    // enough.
    http_->resolve(service("wlanpi web", "wlanpi.local.", "10.42.0.1", {{"id", "wlanpi"}}));
    ASSERT_EQ(sensors().wlanpiSensors().size(), 1);
    ssh_->remove("wlanpi ssh");
    EXPECT_EQ(sensors().wlanpiSensors().size(), 1);
    http_->remove("wlanpi web");
    EXPECT_TRUE(sensors().wlanpiSensors().isEmpty());
}

}  // namespace
}  // namespace pallex
