// Preferences: the registered table, the INI file on disk, overrides, change signals, liveBool, secrets and
// threads. The test thread drives; the observer and concurrency tests start threads of their own.
#include "platform/Preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/linux/PreferenceStoreIni.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Drives Preferences through setters, overrides and registrations, and reads the outcome back
// through the getters, the change signal, the live mirrors and the file on disk. A key's value
// comes from its override, else from the stored value, else from the registered one, and the tests
// peel these layers off one by one. Most value checks go through hasValue, which compares types as
// well and prints both sides on a mismatch. The fixture gives each test its own folder, and the
// text on disk is read through copies under new names.
std::string show(const QVariant& value) {
    QString text;
    QDebug(&text) << value;
    return text.toStdString();
}

// Equal in type as well as value, all the way down: QVariant's own == holds 1 and "1" equal.
bool sameTyped(const QVariant& a, const QVariant& b) {
    // This makes qint64{250} differ from int 250, so expected integers must be written in the type
    // that the getter returns.
    if (a.metaType() != b.metaType()) return false;
    if (a.typeId() == QMetaType::QVariantList) {
        const QVariantList x = a.toList(), y = b.toList();
        // The sizes must agree before the loop, which indexes both lists by the positions of the
        // first.
        if (x.size() != y.size()) return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!sameTyped(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.typeId() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap(), y = b.toMap();
        // QVariantMap keeps its keys sorted, so the order of insertion plays no part. Equal key
        // lists also mean that the lookup below cannot fall back to a default value.
        if (x.keys() != y.keys()) return false;
        for (auto it = x.cbegin(); it != x.cend(); ++it) {
            if (!sameTyped(it.value(), y.value(it.key()))) return false;
        }
        return true;
    }
    // Two invalid variants arrive here and are equal, which lets a test pass QVariant() to expect
    // that a key has no value.
    return a == b;
}

::testing::AssertionResult hasValue(const Preferences& prefs, const QString& key, const QVariant& expected) {
    const QVariant actual = prefs.objectForKey(key);
    if (sameTyped(actual, expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << key.toStdString() << " is " << show(actual) << ", expected " << show(expected);
}

// Restores an environment variable when the test ends.
class EnvironmentGuard {
public:
    // Whether the variable was set is kept apart from its value, so that one set to an empty
    // string comes back as empty and not as unset.
    explicit EnvironmentGuard(const char* name) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        if (had_) value_ = qgetenv(name);
    }
    ~EnvironmentGuard() {
        if (had_) {
            qputenv(name_, value_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name_;
    bool had_;
    QByteArray value_;
};

// An in-memory store; writes can be made to fail.
class MemoryStore final : public PreferenceStore {
public:
    Result<std::optional<QVariant>> read(const QString& key) override {
        // A missing key is a successful read with an empty optional, not an error.
        if (!values.contains(key)) return std::optional<QVariant>();
        return std::optional<QVariant>(values.value(key));
    }
    std::optional<Error> write(const QString& key, const QVariant& value) override {
        // A failed write returns before the insert, so the earlier value stays in place.
        if (failWrites) return Error{5, "The keyring is locked."};
        values.insert(key, value);
        return std::nullopt;
    }
    // Removing a key that is absent succeeds too, and failWrites has no effect here.
    std::optional<Error> remove(const QString& key) override {
        values.remove(key);
        return std::nullopt;
    }
    std::optional<Error> sync() override { return std::nullopt; }

    // Public, so that a test can plant values and look at them without going through Preferences.
    QVariantMap values;
    bool failWrites = false;
};

// With no viewer and no Wireshark, registration turns DoNothing on and OpenInApplication off.
const MachineDefaults kBareMachine{"/home/ada/Desktop", std::nullopt, false};

class PreferencesTest : public ::testing::Test {
protected:
    // The two folders are not there in a fresh temporary directory, so the first write has to
    // create them.
    QString path() const { return dir_.filePath("config/quorvane/pallex.conf"); }

    // Qt caches each settings file by name within a process, so only a copy under a new name is read from the
    // text on disk.
    QString copyOfFile() {
        // The counter goes up before use, giving copy1.conf, copy2.conf and so on. QFile::copy
        // does not overwrite, so a reused name would fail as well as hit the cache.
        const QString copy = dir_.filePath(QString("copy%1.conf").arg(++copies_));
        EXPECT_TRUE(QFile::copy(path(), copy));
        return copy;
    }
    QStringList keysInFile() {
        // No file counts as no keys; without this check the copy would fail the test.
        if (!QFile::exists(path())) return {};
        return QSettings(copyOfFile(), QSettings::IniFormat).allKeys();
    }

    // Must stay declared before prefs_: path() needs it while prefs_ is being built, and the
    // folder must outlive the object that writes into it.
    QTemporaryDir dir_;
    int copies_ = 0;
    Preferences prefs_{path()};
};

TEST_F(PreferencesTest, RegisteredValuesMatchTheTableAndOtherKeysReadAsNothing) {
    prefs_.registerDefaults(kBareMachine);
    const QVariant yes = true, no = false;
    const QVariantMap expected = {
        {Key::DwellTime, qint64{250}},
        {Key::LimitCaptureFileValue, qint64{2048}},
        {Key::LimitCaptureFileUnits, qint64{0}},
        {Key::MaxCaptureFiles, qint64{1}},
        {Key::MultiSourceMaxPacketSize, qint64{512}},
        {Key::PacketSequencerDelay, 0.5},
        {Key::RotateCaptureFiles, yes},
        {Key::FirstTimeCapture, yes},
        {Key::CaptureUNII1, yes},
        {Key::CaptureUNII2, yes},
        {Key::CaptureUNII2e, yes},
        {Key::CaptureUNII3, yes},
        {Key::CaptureUNII4, yes},
        {Key::CaptureUNII5, yes},
        {Key::CaptureUNII6, yes},
        {Key::CaptureUNII7, yes},
        {Key::CaptureUNII8, yes},
        {Key::SimulatedWiFiRadio, no},
        {Key::ShowDisconnectAlert, yes},
        {Key::ScriptPanelAutoClose, yes},
        {Key::ShowCaptureCompleteNotification, yes},
        {Key::ShowDeviceReadyNotification, yes},
        {Key::FirstTimeLaunch, yes},
        {Key::RunCommandSaveOutput, yes},
        {Key::LaunchAtLogin, no},
        {Key::LaunchInApplication, no},
        {Key::RunCommand, no},
        {Key::LimitCaptureFile, no},
        {Key::DisplayChannel, no},
        {Key::DisplayChannelWidth, no},
        {Key::CustomChannelList, QVariantList()},
        {Key::ScriptList, QVariantList()},
        {Key::CloudSharkApplianceURL, QString("https://www.cloudshark.org")},
        {Key::AristaPacketsServiceURL, QString("https://packets.arista.com")},
        // The factory login of WLAN Pi sensors (public, so it may be registered although the password is secret).
        {Key::WlanPiDefaultUsername, QString("wlanpi")},
        {Key::WlanPiDefaultPassword, QString("wlanpi")},
        // From the machine: no viewer, no Wireshark.
        {Key::CaptureFilesLocation, QString("/home/ada/Desktop")},
        {Key::DoNothing, yes},
        {Key::OpenInApplication, no},
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_TRUE(hasValue(prefs_, it.key(), *it));

    // Starts with a name that is in no table, then takes each table key that has no expected value
    // above. A key that gains a registered value therefore fails below until it is added to the
    // expected map.
    QStringList others{"NoSuchKey"};
    for (const PreferenceKeyInfo& info : kPreferenceKeys) {
        const QString name = QString::fromLatin1(info.name.data(), static_cast<qsizetype>(info.name.size()));
        if (!expected.contains(name)) others.append(name);
    }
    for (const QString& key : others) {
        SCOPED_TRACE(key.toStdString());
        // The untyped getter tells "nothing" apart from a zero; the typed ones below turn it into
        // false, 0, or an empty or invalid value.
        EXPECT_FALSE(prefs_.objectForKey(key).isValid());
        EXPECT_FALSE(prefs_.boolForKey(key));
        EXPECT_EQ(prefs_.integerForKey(key), 0);
        EXPECT_EQ(prefs_.doubleForKey(key), 0.0);
        EXPECT_TRUE(prefs_.stringForKey(key).isEmpty());
        EXPECT_TRUE(prefs_.arrayForKey(key).isEmpty());
        EXPECT_TRUE(prefs_.dictionaryForKey(key).isEmpty());
        EXPECT_FALSE(prefs_.dateForKey(key).isValid());
    }
}

TEST_F(PreferencesTest, MachineDependentValuesFollowTheLatestRegistration) {
    struct Case {
        const char* name;
        MachineDefaults machine;
        bool doNothing;
        QVariant viewerPath;
        QVariant analyser;
    };
    // In this order on one instance: the second must also take back what the first registered.
    const Case cases[] = {
        {"viewer and Wireshark",
         {"/home/ada/Desktop", "/usr/bin/wireshark", true},
         false,
         QString("/usr/bin/wireshark"),
         QString("org.wireshark.Wireshark")},
        {"neither", {"/srv/captures", std::nullopt, false}, true, QVariant(), QVariant()},
        {"viewer only",
         {"/srv/captures", "/usr/bin/viewer", false},
         false,
         QString("/usr/bin/viewer"),
         QVariant()},
    };
    // The second case registers no viewer after /usr/bin/wireshark was registered, so its path and
    // analyser must read as invalid again, not keep the values of the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs_.registerDefaults(c.machine);
        EXPECT_TRUE(hasValue(prefs_, Key::CaptureFilesLocation, c.machine.desktopFolder));
        EXPECT_TRUE(hasValue(prefs_, Key::DoNothing, c.doNothing));
        // The two settings are opposites: exactly one of them is on for each machine.
        EXPECT_TRUE(hasValue(prefs_, Key::OpenInApplication, !c.doNothing));
        EXPECT_TRUE(hasValue(prefs_, Key::OpenInApplicationPath, c.viewerPath));
        // The analyser follows the Wireshark flag, not the path: "viewer only" has a path and
        // still gets no identifier.
        EXPECT_TRUE(hasValue(prefs_, Key::LaunchInApplicationBundleIdentifier, c.analyser));
    }
}

TEST_F(PreferencesTest, OnlyValuesThatWereSetReachTheFile) {
    prefs_.registerDefaults(MachineDefaults{"/home/ada/Desktop", "/usr/bin/wireshark", true});
    // Even an explicit sync must not write registered values out. The check accepts a missing file
    // as well as one without keys.
    prefs_.synchronize();
    EXPECT_TRUE(keysInFile().isEmpty());

    prefs_.setInteger(Key::DwellTime, 300);
    prefs_.setBool(Key::RotateCaptureFiles, true);  // equal to its registered value, but set by the user
    // Nothing synchronizes between the setters and this read, so each setter has to bring its
    // value to disk itself.
    EXPECT_THAT(keysInFile(), UnorderedElementsAre("DwellTime", "RotateCaptureFiles"));

    prefs_.removeObjectForKey(Key::DwellTime);
    EXPECT_THAT(keysInFile(), UnorderedElementsAre("RotateCaptureFiles"));
    // With the stored 300 gone, the registered value shows through again.
    EXPECT_TRUE(hasValue(prefs_, Key::DwellTime, qint64{250}));
}

TEST_F(PreferencesTest, ValuesRoundTripThroughTheFileWithTheirTypes) {
    const QDateTime launched(QDate(2024, 5, 1), QTime(10, 0, 0, 123), Qt::OffsetFromUTC, 7200);
    // Here "36" is text, while the list below holds 36 as a number. Each must come back as it went
    // in, so the file has to keep the type of nested values too.
    const QVariantMap sensor{{"band", "5 GHz"}, {"channelNumber", "36"}, {"interface", "wlan0"}};
    const std::pair<const char*, QVariant> cases[] = {
        {Key::LastTimeLaunched, launched},
        {Key::CustomChannelList, QVariantList{1, 6, 11, 149}},
        {Key::OnsiteLastUsedArguments,
         QVariantList{QVariantMap{{"interface", "wlan0"}, {"channel", 36}},
                      QVariantMap{{"interface", "wlan1"}, {"enabled", true}, {"delay", 0.25}}}},
        {Key::SensorLastUsedArguments, QVariantMap{{"0b6c-uuid", sensor}, {"seen", launched}}},
        {Key::MultiSourceLastUsedConfiguration, QVariantList()},  // an empty list is a value, not "none"
        {Key::PacketSequencerDelay, 0.1 + 0.2},                   // needs all 17 digits
        {Key::DwellTime, qint64{9007199254740993}},               // more than a double holds
        {Key::LaunchAtLogin, true},
        {Key::RunCommandString, QString("@Variant(x), \"%F\"; tail ")},
    };
    for (const auto& [key, value] : cases) prefs_.setObject(key, value);
    prefs_.synchronize();

    // This object has no registered values and nothing in memory from the setters, so whatever it
    // returns was read from the text of the file.
    Preferences reopened(copyOfFile());
    for (const Preferences* prefs : {&prefs_, &reopened}) {
        for (const auto& [key, value] : cases) {
            // Tells a stored value from one that merely reads the same, which matters most for the
            // empty list.
            EXPECT_TRUE(prefs->hasStoredValue(key)) << key;
            EXPECT_TRUE(hasValue(*prefs, key, value));
        }
    }
    EXPECT_EQ(reopened.dateForKey(Key::LastTimeLaunched), launched);
}

TEST_F(PreferencesTest, UnreadableStoredValueFallsBackToTheRegisteredOne) {
    // The file is written by hand before any setter has run, so its folder must be made here.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nCustomChannelList=@ByteArray(not a value)\nDwellTime=300\n");
    file.close();

    std::vector<std::string> log;
    setLogSinkForTesting([&log](std::string_view line) { log.emplace_back(line); });
    // A new object, made once the file and the log sink are in place; the fixture's own was built
    // before the file existed.
    Preferences prefs(path());
    prefs.registerDefaults(kBareMachine);
    // The registered value is an empty list, not an invalid variant, and the typed comparison
    // tells the two apart.
    EXPECT_TRUE(hasValue(prefs, Key::CustomChannelList, QVariantList()));
    EXPECT_TRUE(hasValue(prefs, Key::DwellTime, qint64{300}));  // hand-written text, read in its type
    setLogSinkForTesting({});
    // Exactly one line is expected: the broken key is reported and the readable DwellTime is not.
    EXPECT_THAT(log, ElementsAre(HasSubstr("CustomChannelList")));
}

TEST_F(PreferencesTest, OverridesWinAndAreNeverWritten) {
    prefs_.registerDefaults(kBareMachine);
    prefs_.setInteger(Key::DwellTime, 300);
    prefs_.setOverride(Key::DwellTime, qint64{100});
    prefs_.setOverride(Key::EnableAdaptivePacketSlicing, QString("true"));  // as a command line gives it
    prefs_.setOverride(Key::CaptureUNII5, false);
    prefs_.setInteger(Key::DwellTime, 400);  // stored underneath the override

    EXPECT_EQ(prefs_.integerForKey(Key::DwellTime), 100);
    // The text "true" must come back as a bool, so an override is converted to the type of its
    // key.
    EXPECT_TRUE(hasValue(prefs_, Key::EnableAdaptivePacketSlicing, true));
    EXPECT_FALSE(prefs_.boolForKey(Key::CaptureUNII5));
    // An override does not count as a stored value, although the getters return it.
    EXPECT_FALSE(prefs_.hasStoredValue(Key::EnableAdaptivePacketSlicing));
    EXPECT_THAT(keysInFile(), UnorderedElementsAre("DwellTime"));
    // The file holds the 400 set under the override, neither the 100 of the override nor the
    // earlier 300.
    EXPECT_EQ(Preferences(copyOfFile()).integerForKey(Key::DwellTime), 400);

    prefs_.clearOverrides();
    // Each key falls back to its next layer: DwellTime to the stored 400, CaptureUNII5 to its
    // registered yes, and the slicing key, which has neither, to false.
    EXPECT_EQ(prefs_.integerForKey(Key::DwellTime), 400);
    EXPECT_FALSE(prefs_.boolForKey(Key::EnableAdaptivePacketSlicing));
    EXPECT_TRUE(prefs_.boolForKey(Key::CaptureUNII5));
}

TEST_F(PreferencesTest, ChangesAreSignalledForTheirKeyOnlyWhenTheEffectiveValueChanges) {
    prefs_.registerDefaults(kBareMachine);  // LaunchAtLogin registered NO
    // Made after the registration above, so that its changes are not counted. The spy sees the
    // signals of all keys, the observer only those of LaunchAtLogin.
    QSignalSpy spy(&prefs_, &Preferences::valueChanged);
    QObject context;
    QVariantList observed;
    prefs_.observe(Key::LaunchAtLogin, &context,
                   [&observed](const QVariant& value) { observed.append(value); });

    struct Step {
        const char* name;
        std::function<void()> action;
        QList<std::pair<QString, QVariant>> emitted;  // expected signals, in order
    };
    const Step steps[] = {
        {"set", [&] { prefs_.setBool(Key::LaunchAtLogin, true); }, {{Key::LaunchAtLogin, true}}},
        {"set again", [&] { prefs_.setBool(Key::LaunchAtLogin, true); }, {}},
        {"another key", [&] { prefs_.setInteger(Key::DwellTime, 300); }, {{Key::DwellTime, qint64{300}}}},
        {"remove", [&] { prefs_.removeObjectForKey(Key::LaunchAtLogin); }, {{Key::LaunchAtLogin, false}}},
        {"remove again", [&] { prefs_.removeObjectForKey(Key::LaunchAtLogin); }, {}},
        {"set to the registered value", [&] { prefs_.setBool(Key::LaunchAtLogin, false); }, {}},
        {"override", [&] { prefs_.setOverride(Key::LaunchAtLogin, true); }, {{Key::LaunchAtLogin, true}}},
        {"set under the override", [&] { prefs_.setBool(Key::LaunchAtLogin, false); }, {}},
        {"clear overrides", [&] { prefs_.clearOverrides(); }, {{Key::LaunchAtLogin, false}}},
        {"register YES under the stored NO",
         [&] {
             // The stored false from the steps before still hides this new registered value, so
             // the effective value stays false and no signal may come, for this key or another.
             prefs_.registerDefaults(QVariantMap{{Key::LaunchAtLogin, true}});
         },
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Both records are emptied so that each step is judged on its own signals, while the
        // stored and override state carries over from step to step.
        spy.clear();
        observed.clear();
        step.action();
        QVariantList expectedObserved;
        // Has to stop the test on a mismatch, because the loop uses the spy's positions to index
        // the expected list.
        ASSERT_EQ(spy.size(), step.emitted.size());
        for (qsizetype i = 0; i < spy.size(); ++i) {
            const auto& [key, value] = step.emitted[i];
            EXPECT_EQ(spy[i][0].toString(), key);
            EXPECT_TRUE(sameTyped(spy[i][1], value)) << show(spy[i][1]);
            // The observer must see just the signals of its own key: the DwellTime step emits one
            // signal and expects no call here.
            if (key == Key::LaunchAtLogin) expectedObserved.append(value);
        }
        // Compared straight after the action with no event loop run, so an observer whose context
        // lives on the calling thread must be called before the setter returns.
        EXPECT_EQ(observed, expectedObserved);
    }
}

TEST_F(PreferencesTest, ObserversAreCalledOnTheirContextThread) {
    QThread worker;
    worker.start();
    QObject context;
    // The observer's thread is that of its context object. The worker's event loop, which QThread
    // runs by default, delivers the call there.
    context.moveToThread(&worker);
    std::promise<std::pair<QThread*, bool>> delivered;
    // A promise takes one value only, so a second delivery for the single change would throw.
    prefs_.observe(Key::LaunchAtLogin, &context, [&delivered](const QVariant& value) {
        delivered.set_value({QThread::currentThread(), value.toBool()});
    });

    auto result = delivered.get_future();
    prefs_.setBool(Key::LaunchAtLogin, true);
    // The outcome is kept in a variable instead of asserted at once: a failed ASSERT returns, and
    // destroying a QThread that still runs ends the process.
    const bool ready = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    worker.quit();
    // After this the callback can no longer run, so the promise and the context may go out of
    // scope even if the wait timed out.
    worker.wait();
    ASSERT_TRUE(ready);
    const auto [thread, value] = result.get();
    EXPECT_EQ(thread, &worker);
    EXPECT_TRUE(value);
}

TEST_F(PreferencesTest, LiveBoolFollowsEveryChangeOfItsKey) {
    // The reference is taken once, before any change, and must follow the key through all the
    // steps. In order it should read true, false, true, false, true, false, and then stay false
    // when another key changes.
    const std::atomic<bool>& live = prefs_.liveBool(Key::EnableAdaptivePacketSlicing);
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"set", [&] { prefs_.setBool(Key::EnableAdaptivePacketSlicing, true); }},
        {"override", [&] { prefs_.setOverride(Key::EnableAdaptivePacketSlicing, false); }},
        {"clear overrides", [&] { prefs_.clearOverrides(); }},
        {"remove", [&] { prefs_.removeObjectForKey(Key::EnableAdaptivePacketSlicing); }},
        {"register",
         [&] {
             prefs_.registerDefaults({{Key::EnableAdaptivePacketSlicing, true}});
         }},
        {"set NO over the registered YES", [&] { prefs_.setBool(Key::EnableAdaptivePacketSlicing, false); }},
        {"another key", [&] { prefs_.setBool(Key::LegacyCaptureFileFormat, true); }},
    };
    EXPECT_FALSE(live.load());
    for (const auto& [name, action] : steps) {
        SCOPED_TRACE(name);
        action();
        // Compared right after the action, so the mirror has to be up to date by the time the
        // changing call returns.
        EXPECT_EQ(live.load(), prefs_.boolForKey(Key::EnableAdaptivePacketSlicing));
    }

    // Many more mirrors later, the first is still the same object.
    prefs_.registerDefaults(kBareMachine);
    // Asks for a mirror of every key in the table, including those that are not bools, where it
    // must agree with boolForKey.
    for (const PreferenceKeyInfo& info : kPreferenceKeys) {
        const QString name = QString::fromLatin1(info.name.data(), static_cast<qsizetype>(info.name.size()));
        EXPECT_EQ(prefs_.liveBool(name).load(), prefs_.boolForKey(name)) << name.toStdString();
    }
    // Callers keep the reference, so a mirror must not move when others are added; comparing
    // addresses shows that it has not.
    EXPECT_EQ(&prefs_.liveBool(Key::EnableAdaptivePacketSlicing), &live);
}

TEST_F(PreferencesTest, SecretsUseTheSecretStoreAndNeverReachTheLog) {
    auto store = std::make_unique<MemoryStore>();
    auto secretStore = std::make_unique<MemoryStore>();
    // Taken before the stores are moved into Preferences. They stay valid while prefs lives,
    // because moving a unique_ptr does not move the object it points to.
    MemoryStore& plain = *store;
    MemoryStore& secret = *secretStore;
    // The same key is planted in both stores with different text, so the read below shows which of
    // them was asked.
    plain.values.insert(Key::AristaPacketsAPIKey, "stale copy in the file");
    secret.values.insert(Key::AristaPacketsAPIKey, "key-from-keyring");
    Preferences prefs(std::move(store), std::move(secretStore));

    EXPECT_EQ(prefs.stringForKey(Key::AristaPacketsAPIKey), "key-from-keyring");
    prefs.setString(Key::CloudSharkApplianceAPIToken, "token-1");
    prefs.setString(Key::AristaPacketsEmail, "ada@example.org");
    EXPECT_THAT(secret.values.keys(),
                UnorderedElementsAre(Key::AristaPacketsAPIKey, Key::CloudSharkApplianceAPIToken));
    // The token did not reach the plain store. The API key listed here is only the copy planted
    // above, which reading the secret leaves alone.
    EXPECT_THAT(plain.values.keys(), UnorderedElementsAre(Key::AristaPacketsAPIKey, Key::AristaPacketsEmail));

    std::vector<std::string> log;
    setLogSinkForTesting([&log](std::string_view line) { log.emplace_back(line); });
    // A failed write is what makes Preferences log, and the line has to name the key without
    // quoting the value it could not store.
    secret.failWrites = true;
    prefs.setString(Key::CloudSharkApplianceAPIToken, "token-2-s3cr3t");
    setLogSinkForTesting({});
    // Stops the test if there is no line, since log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("CloudSharkApplianceAPIToken"));
    EXPECT_THAT(log[0], Not(HasSubstr("s3cr3t")));
}

TEST_F(PreferencesTest, ConcurrentReadersAndAWriter) {
    prefs_.registerDefaults(kBareMachine);
    const std::atomic<bool>& slicing = prefs_.liveBool(Key::EnableAdaptivePacketSlicing);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};  // a list that no write ever stored
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            // Each reader asks for a mirror of its own while the writer is at work, so mirrors are
            // created during changes. The writer sets the same three names, ReaderKey0 to
            // ReaderKey2.
            const std::atomic<bool>& own = prefs_.liveBool(QString("ReaderKey%1").arg(r));
            while (!done.load()) {
                const QVariantList channels = prefs_.arrayForKey(Key::CustomChannelList);
                // The writer stores only lists of the form {i, i+1, i+2}, so {7, 8, 9} passes as 9
                // is 7 + 2, and a mixed {7, 8, 10} counts as torn. Empty is allowed: it is the
                // registered value before the first write.
                if (!channels.isEmpty() &&
                    (channels.size() != 3 || channels[2].toInt() != channels[0].toInt() + 2)) {
                    torn.fetch_add(1);
                }
                (void)prefs_.boolForKey(Key::EnableAdaptivePacketSlicing);
                (void)prefs_.integerForKey(Key::DwellTime);
                (void)slicing.load(std::memory_order_acquire);
                (void)own.load(std::memory_order_acquire);
                reads.fetch_add(1);
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) {
            prefs_.setBool(Key::EnableAdaptivePacketSlicing, i % 2 == 0);
            prefs_.setObject(Key::CustomChannelList, QVariantList{i, i + 1, i + 2});
            prefs_.setInteger(Key::DwellTime, i);
            // Hides the DwellTime just stored, so readers see it switch between the two layers
            // whenever the overrides are cleared.
            prefs_.setOverride(Key::DwellTime, qint64{i + 1000});
            if (i % 10 == 0) prefs_.clearOverrides();
            if (i % 7 == 0) prefs_.removeObjectForKey(Key::EnableAdaptivePacketSlicing);
            prefs_.setBool(QString("ReaderKey%1").arg(i % 3), i % 4 == 0);
        }
    });
    // The writer is joined before the flag is set, so the readers keep going for as long as it
    // writes.
    writer.join();
    done.store(true);
    for (std::thread& reader : readers) reader.join();

    // Without a single read, the zero count of torn lists would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(slicing.load(), prefs_.boolForKey(Key::EnableAdaptivePacketSlicing));
    prefs_.clearOverrides();
    Preferences reopened(copyOfFile());
    // The last round has i = 59, which stores 59 and the list from 59 to 61. Its override of 1059
    // must not be in the file.
    EXPECT_EQ(reopened.integerForKey(Key::DwellTime), 59);
    EXPECT_EQ(reopened.arrayForKey(Key::CustomChannelList), (QVariantList{59, 60, 61}));
}

TEST(PreferencesLocationTest, DefaultFileFollowsXdgConfigHome) {
    // The next test relies on the folder that the test main put in this variable, so it has to be
    // restored.
    EnvironmentGuard guard("XDG_CONFIG_HOME");
    const QString home = QDir::homePath();
    const std::pair<const char*, QString> cases[] = {
        {"/tmp/xdg-config", "/tmp/xdg-config/quorvane/pallex.conf"},
        {"", home + "/.config/quorvane/pallex.conf"},
        {"relative/config", home + "/.config/quorvane/pallex.conf"},  // not absolute: ignored
    };
    for (const auto& [xdg, expected] : cases) {
        qputenv("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(PreferenceStoreIni::defaultFilePath(), expected) << xdg;
    }
    // Unset is a case apart from the empty string in the table, and gives the same default.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(PreferenceStoreIni::defaultFilePath(), home + "/.config/quorvane/pallex.conf");
}

TEST(PreferencesLocationTest, StandardPreferencesLiveInAPrivateFolderOfTheConfigHome) {
    // The test main points XDG_CONFIG_HOME at a temporary directory that does not exist yet.
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/quorvane/pallex.conf";
    // Both calls must return the one shared object.
    ASSERT_EQ(&Preferences::standard(), &Preferences::standard());
    Preferences::standard().setString(Key::LastUsedScript, "probe.py");
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value(Key::LastUsedScript).toString(), "probe.py");
    // Checks the application's folder and the config home above it, since the write had to create
    // both.
    for (const QString& folder : {QFileInfo(file).absolutePath(), qEnvironmentVariable("XDG_CONFIG_HOME")}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0) << folder.toStdString();
        // The mask drops the file type bits and leaves the permissions: full access for the owner,
        // none for the group or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder.toStdString();
    }
    // The standard object lives on after this test, so the value is taken out again for tests that
    // run later in the same process.
    Preferences::standard().removeObjectForKey(Key::LastUsedScript);
}

}  // namespace
}  // namespace pallex
