// The Sensors settings pane on the offscreen platform: the table follows the registry, user sensors are
// added, edited, removed, reordered, exported and imported, discovered ones stay read-only, and the diagnosis
// needs a selected row. Test main thread.
#include "sensors/ui/SensorsSettingsViewController.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "platform/Preferences.h"
#include "sensors/PallexSensors.h"
#include "sensors/korvid/ui/KorvidDiagnosticsView.h"
#include "sensors/ui/SensorsTableModel.h"
#include "support/FileDialogs.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using Model = SensorsTableModel;

// A resolved service as the SSH browser reports a sensor on the network.
class OneShotBrowser final : public ServiceBrowser {
public:
    // Nothing is browsed: the handlers are only kept, so a test decides through resolve() when a
    // service turns up. Discovery therefore has to be started before the first resolve().
    void startBrowsing(const QString&, const QString&, double, Handlers handlers) override {
        handlers_ = std::move(handlers);
    }
    void stop() override {}
    // Reports one finished resolution in the caller's own turn, without a network or a timer, so
    // the tests can check the table on the next line. For "Pi" and "pi" the service is named
    // "Pi-svc", its host is "pi.local." with the trailing dot of a full DNS name, and the "model"
    // entry carries "Pi". The address is the same for each call.
    void resolve(const QString& model, const QString& host) {
        handlers_.resolved(
            {model + "-svc", host + ".local.", {QHostAddress("192.168.1.40")}, {{"model", model.toUtf8()}}});
    }

private:
    Handlers handlers_;
};

// A port on 127.0.0.1 that nobody listens on (bound, read and released).
int unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialised, so the port is 0, which asks the kernel to pick a free one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and writes the real length back, so it has
    // to be set beforehand.
    socklen_t length = sizeof address;
    // Stays 0 when bind or getsockname fails. Otherwise it is the kernel's choice, turned from
    // network to host byte order.
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Names in registry order, user sensors ahead of discovered ones, so that one comparison checks
// both the content and the order.
QStringList names(const PallexSensors& sensors) {
    QStringList out;
    for (const QVariantMap& r : sensors.sensors()) out << r.value("name").toString();
    return out;
}

// A registry on a temporary preferences file with a hand-driven browser, and a scripted presenter
// that answers alerts and save requests in place of a user. Each test gets its own set, so nothing
// stored by one reaches the next.
class SensorsSettingsViewControllerUiTest : public ::testing::Test {
protected:
    SensorsSettingsViewControllerUiTest() {
        auto ssh = std::make_unique<OneShotBrowser>();
        // The raw pointer is taken before the move, because the registry owns the browser from
        // then on. It stays usable as long as sensors_ lives.
        browser_ = ssh.get();
        sensors_ = std::make_unique<PallexSensors>(prefs_, nullptr, std::move(ssh));
        // Gives the browser the registry's handlers; discover() depends on this having run.
        sensors_->startDiscoveryFor(1);
    }
    // Adds the sensors in the order given, without a port, each at the registry's own index for a
    // new user sensor. "A" gets the address "a.lan".
    void addUsers(const QStringList& userNames) {
        for (const QString& name : userNames)
            sensors_->addSensorWithName(name, name.toLower() + ".lan", std::nullopt,
                                        sensors_->indexForNewUserSensor());
    }
    void discover(const QString& model) { browser_->resolve(model, model.toLower()); }
    // The pane refers to the fixture's registry and presenter, so a test keeps it as a local that
    // is gone before they are. Waiting for the exposed window makes sure that visibility,
    // selection and key events work on a pane that is really shown.
    std::unique_ptr<SensorsSettingsViewController> open() {
        auto pane = std::make_unique<SensorsSettingsViewController>(*sensors_, &presenter_);
        pane->resize(650, 300);
        pane->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        return pane;
    }
    QModelIndex cell(const SensorsSettingsViewController& pane, int row, int column) {
        return pane.model()->index(row, column);
    }

    // The declaration order matters: the preferences take their path from this directory, and the
    // registry uses the preferences. Destruction runs the other way, so the registry goes first
    // and the directory last.
    QTemporaryDir dir_;
    Preferences prefs_{dir_.filePath("pallex.conf")};
    // Not owned; it points into sensors_.
    OneShotBrowser* browser_ = nullptr;
    std::unique_ptr<PallexSensors> sensors_;
    test::ScriptedPresenter presenter_;
};

TEST_F(SensorsSettingsViewControllerUiTest, ListsTheRegistryAndFollowsItsChanges) {
    const auto pane = open();
    EXPECT_EQ(pane->model()->rowCount(), 0);
    // The pane is already open on an empty registry, so these rows can only appear through change
    // notifications, not through the first load.
    sensors_->addSensorWithName("Lobby", "10.0.0.7", std::nullopt, 0);
    sensors_->addSensorWithName("Lab", "lab.local", 2222, 1);
    discover("Pi");
    ASSERT_EQ(pane->model()->rowCount(), 3);
    EXPECT_EQ(cell(*pane, 0, Model::NameColumn).data(), "Lobby");
    EXPECT_EQ(cell(*pane, 0, Model::AddressColumn).data(), "10.0.0.7");
    // Lobby has no stored port. The cell then displays the default 22 and flags it as a
    // placeholder, while the edit role is empty, so opening the editor does not turn the default
    // into typed text. Lab's stored 2222 is displayed as it is.
    EXPECT_EQ(cell(*pane, 0, Model::PortColumn).data(), "22");
    EXPECT_EQ(cell(*pane, 0, Model::PortColumn).data(Model::PlaceholderRole), true);
    EXPECT_EQ(cell(*pane, 0, Model::PortColumn).data(Qt::EditRole), "");
    EXPECT_EQ(cell(*pane, 1, Model::PortColumn).data(), "2222");
    EXPECT_EQ(cell(*pane, 1, Model::FavoriteColumn).data(Qt::CheckStateRole), Qt::Checked)
        << "added: a favourite";
    EXPECT_EQ(cell(*pane, 2, Model::NameColumn).data(), "Pi");

    // The record is a copy: changing it does nothing to the registry until replaceSensorAtIndex
    // hands it back.
    QVariantMap plain = *sensors_->sensorAtIndex(1);
    plain["favorite"] = false;
    ASSERT_TRUE(sensors_->replaceSensorAtIndex(1, plain));
    EXPECT_EQ(cell(*pane, 1, Model::FavoriteColumn).data(Qt::CheckStateRole), Qt::Unchecked);
    // Takes out Lobby, so Lab moves up to row 0 with its favourite flag cleared. The tick set
    // below is thus a real change of the stored value.
    ASSERT_TRUE(sensors_->removeSensor(*sensors_->sensorAtIndex(0)));
    EXPECT_EQ(pane->model()->rowCount(), 2);

    // The favourite box of a user sensor stores the choice.
    ASSERT_TRUE(
        pane->model()->setData(cell(*pane, 0, Model::FavoriteColumn), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(sensors_->sensorAtIndex(0)->value("favorite"), true);
}

TEST_F(SensorsSettingsViewControllerUiTest, DiscoveredSensorsAreReadOnly) {
    addUsers({"A"});
    discover("Pi");
    const auto pane = open();
    // Row 0 is the user sensor A and row 1 the discovered Pi; this copy shows at the end that none
    // of the refused edits left a trace.
    const QVariantMap before = *sensors_->sensorAtIndex(1);
    for (int column = 0; column < Model::ColumnCount; ++column) {
        SCOPED_TRACE(column);
        const Qt::ItemFlags local = pane->model()->flags(cell(*pane, 1, column));
        const Qt::ItemFlags user = pane->model()->flags(cell(*pane, 0, column));
        EXPECT_FALSE(local & Qt::ItemIsEditable);
        EXPECT_FALSE(local & Qt::ItemIsDragEnabled);
        EXPECT_TRUE(user & Qt::ItemIsDragEnabled);
        // The favourite column has no text editor even for a user sensor, since it is toggled as a
        // check box.
        EXPECT_EQ(bool(user & Qt::ItemIsEditable), column != Model::FavoriteColumn);
        // Without a role this is a text edit. The check box goes through another role, so it is
        // tried separately after the loop.
        EXPECT_FALSE(pane->model()->setData(cell(*pane, 1, column), "x"));
    }
    EXPECT_FALSE(pane->model()->flags(cell(*pane, 1, Model::FavoriteColumn)) & Qt::ItemIsEnabled);
    EXPECT_FALSE(
        pane->model()->setData(cell(*pane, 1, Model::FavoriteColumn), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(*sensors_->sensorAtIndex(1), before);
    EXPECT_EQ(pane->model()->mimeData({cell(*pane, 1, 0)}), nullptr) << "cannot be dragged";

    pane->tableView()->selectRow(1);
    EXPECT_FALSE(pane->canRemoveSensor());
    EXPECT_FALSE(pane->removeSensorButton()->isEnabled());
    // Called directly, past the disabled button: the handler has to check the selection itself,
    // and must not even ask.
    pane->onRemoveSensor();
    EXPECT_TRUE(presenter_.alerts().empty());
    EXPECT_EQ(sensors_->sensors().size(), 2);
    pane->tableView()->selectRow(0);
    EXPECT_TRUE(pane->removeSensorButton()->isEnabled());
}

TEST_F(SensorsSettingsViewControllerUiTest, AddingPutsNewSensorAheadOfDiscoveredOnesAndOpensItsName) {
    addUsers({"A", "B"});
    discover("Pi");
    const auto pane = open();

    pane->addSensorButton()->click();
    ASSERT_NE(pane->addSensorSheet(), nullptr);
    EXPECT_TRUE(pane->addSensorSheet()->isVisible());
    // The sheet's field has a fixed size that the layout must keep.
    EXPECT_EQ(pane->addSensorField()->size(), QSize(300, 24));
    pane->addSensorField()->setText("   ");
    QTest::keyClick(pane->addSensorField(), Qt::Key_Return);  // "Add", the default button
    // A, B and Pi: the text is trimmed before it is tested for being empty.
    EXPECT_EQ(sensors_->sensors().size(), 3) << "only spaces add nothing";

    pane->addSensorButton()->click();
    ASSERT_NE(pane->addSensorField(), nullptr);
    pane->addSensorField()->setText(" \t10.0.0.20\n");
    QTest::keyClick(pane->addSensorField(), Qt::Key_Return);
    // The new sensor lands at index 2, after the two users and before Pi, under a stand-by name;
    // the typed text became its address, without the surrounding white space.
    ASSERT_EQ(names(*sensors_), (QStringList{"A", "B", "New sensor", "Pi"}));
    const QVariantMap added = *sensors_->sensorAtIndex(2);
    EXPECT_EQ(added["address"], "10.0.0.20");
    // The key is absent rather than set to 22, which is what makes the port cell show its
    // placeholder.
    EXPECT_FALSE(added.contains("port"));
    // While a cell is being edited the view returns its editor as the index widget, so a null here
    // means that no editing was started.
    QWidget* editor = pane->tableView()->indexWidget(cell(*pane, 2, Model::NameColumn));
    ASSERT_NE(editor, nullptr) << "the new row's name is being edited";

    // Typing the name there, in any script, is what is stored (and persisted).
    auto* field = qobject_cast<QLineEdit*>(editor);
    ASSERT_NE(field, nullptr);
    field->setText(" Café Ørsted 東京 ");
    QTest::keyClick(field, Qt::Key_Return);  // the delegate commits on the next turn of the event loop
    // Waits for the name to change rather than for a fixed time, as the commit comes from a queued
    // call.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sensors_->sensorAtIndex(2)->value("name") != "New sensor"; }));
    EXPECT_EQ(sensors_->sensorAtIndex(2)->value("name").toString(), "Café Ørsted 東京");
    // A second registry on the same preferences sees only what was stored. It has no browser and
    // so no Pi, but index 2 is still the third user sensor.
    EXPECT_EQ(PallexSensors(prefs_, nullptr, nullptr).sensorAtIndex(2)->value("name").toString(),
              "Café Ørsted 東京");

    pane->addSensorButton()->click();
    ASSERT_NE(pane->addSensorSheet(), nullptr);
    pane->addSensorField()->setText("10.0.0.21");
    pane->addSensorSheet()->reject();
    // A, B, the renamed sensor and Pi; the address typed before the rejection is dropped.
    EXPECT_EQ(sensors_->sensors().size(), 4) << "cancelled";
}

TEST_F(SensorsSettingsViewControllerUiTest, EditsFollowThePortAndNameRules) {
    // Each row starts from name "A", address "a.lan" and port 2222, and lists the whole record
    // expected after one edit, so a change that spills into another field shows too. For example
    // "70000" is above 65535 and leaves 2222, whereas "22" equals the default and removes the
    // stored port.
    const struct {
        const char* what;
        int column;
        const char* typed;
        QVariant port;  // invalid: no port stored
        const char* name;
        const char* address;
    } cases[] = {
        {"a port", Model::PortColumn, " 2200 ", 2200, "A", "a.lan"},
        {"22 removes the port", Model::PortColumn, "22", QVariant(), "A", "a.lan"},
        {"nothing removes the port", Model::PortColumn, "  ", QVariant(), "A", "a.lan"},
        {"out of range keeps the port", Model::PortColumn, "70000", 2222, "A", "a.lan"},
        {"zero keeps the port", Model::PortColumn, "0", 2222, "A", "a.lan"},
        {"not a number keeps the port", Model::PortColumn, "ssh", 2222, "A", "a.lan"},
        {"an empty name keeps the old one", Model::NameColumn, "  ", 2222, "A", "a.lan"},
        {"a name, trimmed", Model::NameColumn, " Rooftop\n", 2222, "Rooftop", "a.lan"},
        {"an empty address keeps the old one", Model::AddressColumn, "", 2222, "A", "a.lan"},
        {"an address", Model::AddressColumn, "10.1.1.1", 2222, "A", "10.1.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sensors_->addSensorWithName("A", "a.lan", 2222, 0);
        const auto pane = open();
        // setData reports success even for text the rules turn down, such as "ssh"; only the
        // record tells whether the edit was taken.
        ASSERT_TRUE(pane->model()->setData(cell(*pane, 0, c.column), QString::fromUtf8(c.typed)));
        const QVariantMap record = *sensors_->sensorAtIndex(0);
        // A missing key gives an invalid QVariant, which equals the QVariant() of the cases that
        // remove the port.
        EXPECT_EQ(record.value("port"), c.port);
        EXPECT_EQ(record.value("name"), c.name);
        EXPECT_EQ(record.value("address"), c.address);
        // The cell has to agree with the record: after a rejected edit it shows the old value
        // again, and after a removed port the default "22".
        EXPECT_EQ(cell(*pane, 0, c.column).data(),
                  c.column == Model::PortColumn
                      ? (c.port.isValid() ? c.port.toString() : "22")
                      : QString(c.column == Model::NameColumn ? c.name : c.address));
        // Uses the record as read after the edit, since name, address or port may have changed.
        // The next case then finds its own sensor alone at row 0.
        sensors_->removeSensor(record);
    }
}

TEST_F(SensorsSettingsViewControllerUiTest, RemovingAsksFirst) {
    addUsers({"A", "B"});
    const auto pane = open();
    EXPECT_FALSE(pane->removeSensorButton()->isEnabled()) << "nothing selected";
    pane->tableView()->selectRow(1);
    ASSERT_TRUE(pane->removeSensorButton()->isEnabled());

    // The answer is an index into the alert's buttons: 0 is "Remove", 1 is "Cancel".
    presenter_.modalAnswer.button = 1;  // "Cancel"
    pane->removeSensorButton()->click();
    ASSERT_EQ(presenter_.alerts().size(), 1u);
    const Alert asked = presenter_.alerts()[0];
    EXPECT_EQ(asked.style, Alert::Style::Warning);
    EXPECT_EQ(asked.messageText, "Are you sure you want to remove the selected sensor?");
    EXPECT_EQ(asked.informativeText, "This operation cannot be undone.");
    EXPECT_EQ(asked.buttons, (QStringList{"Remove", "Cancel"}));
    EXPECT_EQ(names(*sensors_), (QStringList{"A", "B"}));

    presenter_.modalAnswer.button = 0;
    pane->removeSensorButton()->click();
    EXPECT_EQ(names(*sensors_), QStringList{"A"});
    // The selected row went with its sensor, and the selection must not slide on to A and leave
    // the button ready to remove that too.
    EXPECT_FALSE(pane->removeSensorButton()->isEnabled());
}

TEST_F(SensorsSettingsViewControllerUiTest, DragAndDropMovesUserSensorsBetweenRows) {
    addUsers({"A", "B", "C"});
    discover("Pi");
    const auto pane = open();
    Model* model = pane->model();
    EXPECT_EQ(model->mimeTypes(), QStringList{"com.quorvane.pallex.pasteboard.sensor"});
    // The caller owns what mimeData returns, hence the unique_ptr.
    std::unique_ptr<QMimeData> first(model->mimeData({cell(*pane, 0, Model::NameColumn)}));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->hasFormat("com.quorvane.pallex.pasteboard.sensor"));

    // Qt describes a drop by row and parent: a valid parent with row -1 is a drop on that item, a
    // row number is the gap above that row, and -1 without a parent is the empty area below the
    // table. With A, B, C and Pi, gaps 0 to 3 lie among the user sensors, while gap 4 is below Pi
    // and would put a user sensor behind a discovered one.
    EXPECT_FALSE(model->canDropMimeData(first.get(), Qt::MoveAction, -1, -1, cell(*pane, 1, 0)))
        << "onto a row";
    EXPECT_FALSE(model->canDropMimeData(first.get(), Qt::MoveAction, 4, 0, {}))
        << "right below a discovered one";
    EXPECT_FALSE(model->canDropMimeData(first.get(), Qt::MoveAction, -1, -1, {})) << "at the end, below it";
    // Carries plain text only, so it lacks the sensor format although its text is the name of a
    // real sensor.
    QMimeData foreign;
    foreign.setText("A");
    EXPECT_FALSE(model->canDropMimeData(&foreign, Qt::MoveAction, 1, 0, {}));
    EXPECT_TRUE(model->canDropMimeData(first.get(), Qt::MoveAction, 0, 0, {}));

    // The first of three to the gap after the third: it becomes the third, and stays selected.
    ASSERT_TRUE(model->dropMimeData(first.get(), Qt::MoveAction, 3, 0, {}));
    // Gap 3 is counted with A still in place. Once A is taken out of row 0 the gap has moved up by
    // one, so A goes in at index 2, still ahead of Pi.
    EXPECT_EQ(names(*sensors_), (QStringList{"B", "C", "A", "Pi"}));
    const QModelIndexList selected = pane->tableView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), 2);

    std::unique_ptr<QMimeData> last(model->mimeData({cell(*pane, 2, Model::NameColumn)}));
    // Upwards the gap needs no correction: row 2 to gap 0 makes A the first again.
    ASSERT_TRUE(model->dropMimeData(last.get(), Qt::MoveAction, 0, 0, {}));
    EXPECT_EQ(names(*sensors_), (QStringList{"A", "B", "C", "Pi"}));
    // Three, not four: the fresh registry reads user sensors only, as discovered ones are not
    // persisted.
    EXPECT_EQ(PallexSensors(prefs_, nullptr, nullptr).sensors().size(), 3) << "the order is persisted";
    EXPECT_EQ(names(PallexSensors(prefs_, nullptr, nullptr)), (QStringList{"A", "B", "C"}));
}

TEST_F(SensorsSettingsViewControllerUiTest, ExportAndImportGoThroughFilesAndShowTheirErrors) {
    sensors_->addSensorWithName("Café Ørsted 東京", "cafe.lan", 2222, 0);
    discover("Pi");
    const auto pane = open();

    const QString exported = dir_.filePath("sensors.json");
    presenter_.saveAnswer = exported;
    pane->exportButton()->click();
    EXPECT_TRUE(presenter_.alerts().empty());
    EXPECT_EQ(presenter_.saveRequest.nameFieldLabel, "Export As:");
    EXPECT_EQ(presenter_.saveRequest.prompt, "Export");
    EXPECT_TRUE(presenter_.saveRequest.otherTypesAllowed);
    QFile file(exported);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.contains("Caf\xc3\xa9 \xc3\x98rsted \xe6\x9d\xb1\xe4\xba\xac")) << "UTF-8 in the file";
    EXPECT_EQ(QJsonDocument::fromJson(bytes).array().size(), 1) << "without the discovered sensor";

    // The folder does not exist, so opening the file for writing fails and the error has to reach
    // the user with its path.
    presenter_.saveAnswer = dir_.filePath("missing/sensors.json");
    pane->exportButton()->click();
    ASSERT_EQ(presenter_.alerts().size(), 1u);
    EXPECT_EQ(presenter_.alerts()[0].style, Alert::Style::Critical);
    EXPECT_TRUE(presenter_.alerts()[0].informativeText.contains("missing/sensors.json"));
    // Empties the recorded alerts, so the later counts start from zero.
    presenter_.clear();

    // Import through the open panel, into a registry that has forgotten the sensor.
    sensors_->removeSensor(*sensors_->sensorAtIndex(0));
    // Only Pi is left, so the sensor checked after the import can have come from nowhere but the
    // file.
    ASSERT_EQ(pane->model()->rowCount(), 1);
    const QString withBadPorts = test::writeFile(dir_.filePath("more.json"), R"([
        {"name": "Far", "address": "far.lan", "port": 70000},
        {"name": "Zero", "address": "zero.lan", "port": 0}
    ])");
    // The import button runs a modal dialog and its click returns only when that has closed. The
    // timer is therefore queued first and fires inside the dialog's own event loop.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        test::showDirectory(dialog, dir_.path());
        test::typeFileName(dialog, exported);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object
        // system, directly and not queued.
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    });
    pane->importButton()->click();
    // The imported user sensor takes its place ahead of the discovered one, with its non-ASCII
    // name unharmed by the round trip.
    ASSERT_EQ(names(*sensors_), (QStringList{"Café Ørsted 東京", "Pi"}));
    EXPECT_EQ(sensors_->sensorAtIndex(0)->value("port"), 2222);
    EXPECT_EQ(pane->model()->rowCount(), 2);
    EXPECT_TRUE(presenter_.alerts().empty());

    pane->importFromFile(withBadPorts);
    EXPECT_EQ(sensors_->sensors().size(), 2) << "ports that are no ports are not stored";
    ASSERT_EQ(presenter_.alerts().size(), 1u);
    // Both entries are reported in one alert, not one each: ports run from 1 to 65535, so 70000
    // and 0 both fail.
    EXPECT_TRUE(presenter_.alerts()[0].informativeText.startsWith("2 entries"))
        << presenter_.informativeTexts().join('|').toStdString();
    presenter_.clear();

    // Cut off in the middle of an object; the parse fails before any sensor is touched.
    pane->importFromFile(test::writeFile(dir_.filePath("broken.json"), "[{\"name\": "));
    ASSERT_EQ(presenter_.alerts().size(), 1u);
    EXPECT_EQ(presenter_.alerts()[0].style, Alert::Style::Critical);
    EXPECT_TRUE(presenter_.alerts()[0].informativeText.contains("not valid JSON"));
    EXPECT_EQ(sensors_->sensors().size(), 2) << "nothing lost";
}

TEST_F(SensorsSettingsViewControllerUiTest, DiagnosticsNeedASelectedRow) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // A port nobody listens on: the diagnosis opens and reports that it cannot connect.
    sensors_->addSensorWithName("Nowhere", "127.0.0.1", unusedPort(), 0);
    discover("Pi");
    const auto pane = open();
    EXPECT_FALSE(pane->diagnosticsAction()->isEnabled());
    EXPECT_FALSE(pane->diagnosticsButton()->isEnabled());
    // As with removing, the handler is called past its disabled button and must do nothing without
    // a selection.
    pane->onRunDiagnostics();
    EXPECT_EQ(pane->diagnosticsView(), nullptr);

    pane->tableView()->selectRow(1);
    EXPECT_TRUE(pane->diagnosticsAction()->isEnabled()) << "a discovered sensor can be diagnosed";
    pane->tableView()->selectRow(0);
    ASSERT_TRUE(pane->diagnosticsButton()->isEnabled());
    pane->diagnosticsButton()->click();
    // A QPointer turns null when its object is destroyed, which lets the test watch the view's
    // lifetime without owning it.
    QPointer<KorvidDiagnosticsView> view = pane->diagnosticsView();
    ASSERT_FALSE(view.isNull());
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->parentWidget(), pane.get());
    view->closeButton()->click();
    // The view is not necessarily gone when the click returns, so the event loop is run until the
    // pointer clears.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.isNull(); })) << "closing lets it go";
}

}  // namespace
}  // namespace pallex
