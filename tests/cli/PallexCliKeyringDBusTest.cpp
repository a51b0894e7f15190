// pallex-cli with a desktop keyring: upload credentials set with `prefs set` go to the keyring, never to the
// preferences file, and a later run reads them from there to deliver a capture. gnome-keyring runs on this
// test's own session bus. Test main thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <memory>

#include "peers/UnlockedKeyring.h"
#include "peers/UploadServer.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// Each test runs the real command-line tool as a series of separate processes, so a value that one
// run stores and a later run uses must have been kept outside the process. The keyring is started
// once and shared by the tests, which use different preference keys. After storing a secret, a
// test searches the configuration files for its text, then checks what later runs print or send.
ToolResult cli(const QStringList& arguments) {
    return runTool(PALLEX_CLI_PATH, arguments);
}

bool configFilesContain(const QByteArray& text) {
    // The whole tree is searched, so a leak counts whichever file it lands in. Files that cannot
    // be opened are skipped, and a missing folder gives false.
    QDirIterator files(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text)) return true;
    }
    return false;
}

class PallexCliKeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keyring_ = std::make_unique<UnlockedKeyring>(); }
    static void TearDownTestSuite() { keyring_.reset(); }
    void SetUp() override { ASSERT_TRUE(keyring_->running()) << "gnome-keyring did not appear on the bus"; }

    static inline std::unique_ptr<UnlockedKeyring> keyring_;
};

TEST_F(PallexCliKeyringTest, SecretsGoToTheKeyringAndAreNeverPrinted) {
    const ToolResult set = cli({"prefs", "set", "AristaPacketsAPIKey", "key-8f3a"});
    ASSERT_EQ(set.exitCode, 0) << set.errors.toStdString();
    EXPECT_EQ(cli({"prefs", "get", "AristaPacketsAPIKey"}).output.trimmed(), "(set)");
    const ToolResult list = cli({"prefs", "list"});
    EXPECT_TRUE(list.output.contains("AristaPacketsAPIKey = (set)"));
    EXPECT_FALSE(list.output.contains("key-8f3a"));
    EXPECT_FALSE(configFilesContain("key-8f3a"));
}

TEST_F(PallexCliKeyringTest, CloudSharkDeliveryUploadsWithTheTokenFromTheKeyring) {
    UploadServer server(UploadAnswer{200, R"({"id":"f00d","filename":"upload.pcapng"})"});
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(cli({"prefs", "set", "CloudSharkApplianceURL", server.baseUrl()}).exitCode, 0);
    ASSERT_EQ(cli({"prefs", "set", "CloudSharkApplianceAPIToken", "t0ken"}).exitCode, 0);
    EXPECT_FALSE(configFilesContain("t0ken"));
    const ToolResult run =
        cli({"capture", "--read", fixturePath("captures/ieee802.11_exthdr.pcap"), "--cloudshark", "--quiet"});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const std::optional<RecordedRequest> request = server.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "PUT");
    // No argument of the capture run holds the token, so finding it in the request path shows that
    // the run looked it up itself.
    EXPECT_TRUE(request->target.startsWith("/api/v1/t0ken/upload?filename=pallex_"))
        << request->target.toStdString();
    // Because the token is part of the upload path, a message that quoted the full request address
    // would leak it.
    EXPECT_FALSE(run.errors.contains("t0ken"));
}

}  // namespace
}  // namespace pallex::test
