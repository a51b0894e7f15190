// `pallex-cli sensors` as a user runs it, each command a new process on the test's private preferences: the
// list survives between runs, files are imported and exported, failures exit non-zero with the reason.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/TestSupport.h"

namespace pallex::test {
namespace {

ToolResult cli(const QStringList& arguments) {
    return runTool(PALLEX_CLI_PATH, arguments);
}

// Every cli() call is a process of its own, so what one command did is visible to the next only
// through the saved preferences.
class PallexCliSensorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests share one preferences file: start each from an empty list.
        for (const QString& line : cli({"sensors", "list"}).output.split('\n', Qt::SkipEmptyParts)) {
            ASSERT_EQ(cli({"sensors", "remove", line.section('\t', 0, 0)}).exitCode, 0);
        }
    }
    // Puts an input file in the test's temporary folder and hands back the string used as the
    // import argument.
    QString write(const QString& name, const QByteArray& bytes) {
        return writeFile(dir_.filePath(name), bytes);
    }
    QTemporaryDir dir_;
};

TEST_F(PallexCliSensorsTest, AddRemoveImportAndExportEditTheApplicationsList) {
    ASSERT_EQ(cli({"sensors", "add", "Lab Pi", "10.0.0.5", "2222"}).exitCode, 0);
    // Covers two defaults at once: the spaces around the name are trimmed, and the missing port
    // becomes 22.
    ASSERT_EQ(cli({"sensors", "add", " Office ", "office.lan"}).exitCode, 0);
    ASSERT_EQ(cli({"sensors", "add", "Temp", "temp.lan", "22"}).exitCode, 0);
    EXPECT_EQ(cli({"sensors", "list"}).output,
              "Lab Pi\t10.0.0.5\t2222\nOffice\toffice.lan\t22\nTemp\ttemp.lan\t22\n");
    ASSERT_EQ(cli({"sensors", "remove", "Temp"}).exitCode, 0);
    // Looks at the stored value itself, so a change of its format version is noticed.
    EXPECT_TRUE(cli({"prefs", "get", "Korvids"}).output.contains(R"("Version":1)"));

    const QString exported = dir_.filePath("sensors.json");
    ASSERT_EQ(cli({"sensors", "export", exported}).exitCode, 0);
    QFile file(exported);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_EQ(array.size(), 2);
    // Objects compare as a whole, so a missing or an extra key fails as well as a wrong value.
    EXPECT_EQ(array[0].toObject(), (QJsonObject{{"type", "generic"},
                                                {"name", "Lab Pi"},
                                                {"address", "10.0.0.5"},
                                                {"port", 2222},
                                                {"favorite", true}}));

    // One entry for each outcome: Office exists and is updated, Roof is new and added, and 7 is
    // not an object and is skipped.
    const QString update = write("update.json", R"([{"name": "Office", "address": "10.0.0.6"},
                                                   {"name": "Roof", "address": "roof.lan", "port": 2022}, 7])");
    const ToolResult imported = cli({"sensors", "import", update});
    // A skipped entry is explained on the error stream but does not make the import fail.
    ASSERT_EQ(imported.exitCode, 0) << imported.errors.toStdString();
    EXPECT_EQ(imported.output, "1 added, 1 updated, 1 skipped\n");
    EXPECT_TRUE(imported.errors.contains(QLatin1String("a port from 1 to 65535")))
        << imported.errors.toStdString();
    // Office keeps its place in the list with the new address, while Roof goes to the end.
    EXPECT_EQ(cli({"sensors", "list"}).output,
              "Lab Pi\t10.0.0.5\t2222\nOffice\t10.0.0.6\t22\nRoof\troof.lan\t2022\n");
}

TEST_F(PallexCliSensorsTest, FailuresExitNonZeroWithTheReasonAndChangeNothing) {
    // Gives the duplicate-name case something to collide with, and the final check a list that
    // must stay as it is.
    ASSERT_EQ(cli({"sensors", "add", "Lab Pi", "10.0.0.5"}).exitCode, 0);
    // The text breaks off inside an object, so the file can be read but not parsed.
    const QString notJson = write("bad.json", "[{\"name\": ");
    // Status 2 stands for a command line that is refused, 1 for a valid command that could not be
    // carried out. 65536 is the first number above the port range.
    const struct {
        QStringList arguments;
        int exitCode;
        QString message;
    } cases[] = {
        {{"sensors"}, 2, "usage: pallex-cli sensors"},
        {{"sensors", "rename", "a", "b"}, 2, "usage: pallex-cli sensors"},
        {{"sensors", "add", "OnlyName"}, 2, "usage: pallex-cli sensors"},
        {{"sensors", "add", " ", "host"}, 2, "needs a name and an address"},
        {{"sensors", "add", "X", "host", "ssh"}, 2, "Not a valid port for X: ssh"},
        {{"sensors", "add", "X", "host", "65536"}, 2, "Not a valid port"},
        {{"sensors", "add", "Lab Pi", "elsewhere"}, 1, "A sensor named Lab Pi already exists."},
        {{"sensors", "remove", "Nobody"}, 1, "No sensor named Nobody."},
        {{"sensors", "import", dir_.filePath("missing.json")}, 1, dir_.filePath("missing.json")},
        {{"sensors", "import", notJson}, 1, "not valid JSON"},
        {{"sensors", "export", dir_.filePath("no/such/dir.json")}, 1, dir_.filePath("no/such/dir.json")},
    };
    for (const auto& c : cases) {
        const ToolResult run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.errors.contains(c.message)) << run.errors.toStdString();
    }
    // One look after all the cases is enough, because any entry added, removed or changed along
    // the way would still show.
    EXPECT_EQ(cli({"sensors", "list"}).output, "Lab Pi\t10.0.0.5\t22\n");
}

}  // namespace
}  // namespace pallex::test
