// AristaPacketsUploader running the real /usr/bin/curl against an HTTPS server on 127.0.0.1
// (tests/peers/upload_server.py) with a CA made for the test: the exact request and command line, the
// certificate check, how each answer is reported, and stopping curl with the uploader. The test thread runs
// the event loop; curl runs on the uploader's thread.
#include "sharing/AristaPacketsUploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>
#include <vector>

#include "peers/UploadServer.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sharing/UploaderTestSupport.h"

namespace pallex {
namespace {

using test::Notice;
using test::RecordingDelegate;
using test::UploadAnswer;
using test::UploadServer;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The tests attach a signal spy and a recording delegate to an uploader, call upload(), run the
// event loop until finished arrives and compare the complete list of notices. The service address
// and the credentials reach the uploader as overrides on the shared standard Preferences, and
// curl's surroundings are set through environment variables, so both have to be undone after a
// test. Running curl processes are found through /proc, which ties the tests to Linux.
// Certificates are made once for the suite, while servers and uploaders are built per run.
const QString kCurl = QString::fromLatin1(AristaPacketsUploader::kCurlPath);
const QString kEmail = QStringLiteral("ops@example.com");
constexpr char kGenericError[] = "There was an error contacting the Packets API.";

// The curl processes this test process started, read from /proc.
std::vector<pid_t> curlChildren() {
    std::vector<pid_t> children;
    // The exe link in /proc names the real file, so symbolic links on the way to curl are resolved
    // before the two paths are compared.
    const QString curl = QFileInfo(kCurl).canonicalFilePath();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        // /proc also holds directories that are not processes, such as "sys"; their names do not
        // convert to a number.
        if (!numeric) continue;
        QFile stat(QString("/proc/%1/stat").arg(pid));
        // A process can end between the listing and this line, so one that is gone is passed over
        // and not treated as an error.
        if (!stat.open(QIODevice::ReadOnly)) continue;
        // "pid (name) state ppid …": the name may hold anything, so read from the last parenthesis.
        const QByteArray line = stat.readAll();
        // From "812 (curl) S 790 …" the part two characters past the last parenthesis is "S 790
        // …", so fields[0] is the state and fields[1] the parent's id.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toInt() != ::getpid()) continue;
        // A child that has been forked but does not run curl yet still has this test program as
        // its exe, so it is not counted.
        if (QFileInfo(QString("/proc/%1/exe").arg(pid)).canonicalFilePath() == curl) children.push_back(pid);
    }
    return children;
}

QStringList commandLine(pid_t pid) {
    QFile file(QString("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList arguments;
    // Each argument ends in a NUL, so "curl\0-s\0" splits into "curl", "-s" and an empty piece.
    // Even an empty file gives one piece, so there is something for removeLast() to take.
    for (const QByteArray& argument : file.readAll().split('\0')) arguments << QString::fromUtf8(argument);
    arguments.removeLast();  // after the final NUL
    return arguments;
}

// Changes one environment variable for as long as the object lives, then puts the old state back;
// nullopt means that the variable is not set. A child process gets its environment when it starts,
// so a guard has to exist before upload() is called. The name is kept as a pointer and must
// outlive the guard, as the string literals used here do.
class EnvironmentGuard {
public:
    // The old value is saved in the initialiser list, before set() overwrites it. A variable that
    // did not exist is saved as nullopt, so that it is removed again later and not left behind
    // empty.
    EnvironmentGuard(const char* name, std::optional<QByteArray> value)
        : name_(name), saved_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        set(std::move(value));
    }
    ~EnvironmentGuard() { set(saved_); }
    // A copy would restore the variable a second time, possibly after somebody else had changed
    // it.
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    void set(const std::optional<QByteArray>& value) {
        if (value) {
            qputenv(name_, *value);
        } else {
            qunsetenv(name_);
        }
    }
    const char* name_;
    std::optional<QByteArray> saved_;
};

class AristaPacketsUploaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certificateDir_ = std::make_unique<QTemporaryDir>();
        QString error;
        tls_ = test::makeTestCertificates(certificateDir_->path(), &error);
        // This records the failure but does not stop the tests; the assertion on tls_ in SetUp
        // does, before tls() could dereference an empty optional.
        if (!tls_) ADD_FAILURE() << error.toStdString();
    }
    static void TearDownTestSuite() {
        tls_.reset();
        certificateDir_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(tls_);
        ASSERT_TRUE(dir_.isValid());
        trustCa(tls()->caCertificate);
        setCredentials(kEmail, "0123456789abcdef0123456789abcdef");
    }
    // The overrides sit in an object shared by the whole process and would otherwise reach the
    // next test.
    void TearDown() override { Preferences::standard().clearOverrides(); }

    static const test::TlsFiles* tls() { return &*tls_; }
    // curl, like every child of ours, reads its CA bundle from this variable.
    void trustCa(const QString& caFile) { caBundle_.emplace("CURL_CA_BUNDLE", caFile.toUtf8()); }
    void useService(const QString& baseUrl) {
        Preferences::standard().setOverride(PreferenceKey::AristaPacketsServiceURL, baseUrl);
    }
    void setCredentials(const QString& email, const QString& apiKey) {
        Preferences::standard().setOverride(PreferenceKey::AristaPacketsEmail, email);
        Preferences::standard().setOverride(PreferenceKey::AristaPacketsAPIKey, apiKey);
    }
    QString writeFile(const QString& name, const QByteArray& content) {
        return test::writeFile(dir_.filePath(name), content);
    }
    void waitForEnd(AristaPacketsUploader& uploader, QSignalSpy& finished, RecordingDelegate& delegate) {
        // Waiting here runs the event loop, which delivers what the uploader's thread has queued
        // for the main thread. On a time-out the assertion leaves this helper only, and the
        // calling test goes on to its own checks.
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
        EXPECT_TRUE(delegate.allOnMainThread);
        for (const PallexUploader* sender : delegate.senders) EXPECT_EQ(sender, &uploader);
    }

    QTemporaryDir dir_;
    // No proxy from the environment between curl and 127.0.0.1.
    EnvironmentGuard noProxy_{"no_proxy", QByteArray("*")};
    std::optional<EnvironmentGuard> caBundle_;

    static inline std::unique_ptr<QTemporaryDir> certificateDir_;
    static inline std::optional<test::TlsFiles> tls_;
};

TEST_F(AristaPacketsUploaderTest, PostsTheFileAsAFormAndTheCredentialsOnlyThroughCurlsStandardInput) {
    // Quotes, backslashes and a line break must reach the service unchanged and must not end curl's config
    // line (the text after the break would be read as an option of its own).
    const QString email = QStringLiteral("ops \"lab\"\\team@example.com");
    // The key holds a backslash next to a quote, a real line break followed by something shaped
    // like an option, a tab and a letter outside ASCII.
    const QString apiKey = QStringLiteral("k3y\\\"x\ny = http://127.0.0.1:9/ \t\u00e9nd");
    setCredentials(email, apiKey);
    // The server takes the request and keeps silent, which keeps curl alive while its command line
    // is read.
    UploadServer service(UploadAnswer{.hang = true}, tls());
    ASSERT_TRUE(service.isRunning());
    useService(service.baseUrl());
    // The length is given because the literal contains NUL bytes and would otherwise end at the
    // first one: 4 + 4 + 6 = 14 bytes, repeated to 700. Line ends and NULs in the content show
    // that the file is sent as binary.
    const QByteArray content = QByteArray("\x0a\x0d\x0d\x0a\0\0\0\0pcapng", 14).repeated(50);
    const QString path = writeFile("capture 1.pcapng", content);
    test::LogCapture log;

    auto uploader = AristaPacketsUploader::initWithFile(path);
    // Spy and delegate are attached before upload(), so that even a run that ends at once is
    // recorded.
    QSignalSpy finished(uploader.get(), &PallexUploader::finished);
    RecordingDelegate delegate;
    uploader->setDelegate(&delegate);
    uploader->upload();
    const std::optional<test::RecordedRequest> request = service.waitForRequest(20000);
    ASSERT_TRUE(request);

    // curl is waiting for the answer: its command line is what any local user could read.
    const std::vector<pid_t> curl = curlChildren();
    // This has to be fatal, because front() on an empty vector is undefined.
    ASSERT_THAT(curl, SizeIs(1));
    // The whole list is compared, so an extra argument that carried a credential would fail the
    // test too. "-K -" makes curl read further options from its standard input, which is how the
    // credentials get there. The 30 and 60 seconds are the limits that hold when setTimeLimits()
    // is not called.
    EXPECT_EQ(commandLine(curl.front()),
              (QStringList{kCurl, "-s", "-S", "--tlsv1.2", "--connect-timeout", "30", "--speed-limit", "1",
                           "--speed-time", "60", "-K", "-", "-F", "files=@" + path,
                           service.baseUrl() + "/api/v1/traces"}));

    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/api/v1/traces");
    // Basic authentication is the Base64 form of "email:key", here over the UTF-8 bytes. One
    // character lost or altered in curl's config text would change this value.
    EXPECT_EQ(request->header("Authorization"), "Basic " + (email + ":" + apiKey).toUtf8().toBase64());
    EXPECT_TRUE(request->header("Content-Type").startsWith("multipart/form-data; boundary="));
    // The part is matched from its headers through the content to the dashes of the next boundary,
    // so nothing may be missing or added at either end of the file.
    EXPECT_TRUE(request->body.contains(
        "Content-Disposition: form-data; name=\"files\"; filename=\"capture 1.pcapng\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        content + "\r\n--"));

    service.stop();  // no answer at all
    // Without the stop above, curl would sit out its 60 seconds of silence, which is longer than
    // the 30 this call waits.
    waitForEnd(*uploader, finished, delegate);
    EXPECT_EQ(delegate.notices,
              (std::vector{Notice::failed(
                  {{"uploader", "AristaPackets"}, {"pathtofile", path}, {"error", kGenericError}})}));
    // Looked at after the run has failed, because curl's own error text goes to the log as well.
    EXPECT_FALSE(log.mentions(apiKey));
}

TEST_F(AristaPacketsUploaderTest, ReportsEachKindOfAnswer) {
    const QString path = writeFile("capture 1.pcapng", "pcapng");
    const QVariantMap failure{{"uploader", "AristaPackets"}, {"pathtofile", path}};
    // Adds the error to a copy and leaves the common map as it is, since one case expects a
    // failure that has no "error" entry at all.
    const auto failureWith = [&failure](const QString& error) {
        QVariantMap userInfo = failure;
        userInfo.insert("error", error);
        return userInfo;
    };
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        std::vector<Notice> expected;
    };
    // The body decides the result: status 200 appears among the failures twice. An upload counts
    // when trace_id, ticket and email are all there; the third case lacks the email and has no
    // message to show, so its failure carries no error text. A message, where there is one,
    // becomes the error. Text that is not JSON gives the generic error, apart from the answer that
    // mentions apiHash, which is reported as refused credentials.
    const Case cases[] = {
        {"accepted",
         200,
         R"({"trace_id":"tr-81f2","ticket":"T-1002","email":"ops@example.com","message":"Upload complete"})",
         {Notice::progress(100), Notice::uploaded({{"uploader", "AristaPackets"},
                                                   {"trace_id", "tr-81f2"},
                                                   {"ticket", "T-1002"},
                                                   {"email", "ops@example.com"},
                                                   {"filename", "capture 1.pcapng"}})}},
        {"JSON with a message only",
         413,
         R"({"message":"Trace exceeds the size limit"})",
         {Notice::failed(failureWith("Trace exceeds the size limit"))}},
        {"JSON without the members and without a message",
         200,
         R"({"trace_id":"tr-81f2","ticket":"T-1002"})",
         {Notice::failed(failure)}},
        {"credentials refused",
         500,
         "<html><pre>ReferenceError: \"TracefileController.apiHash\" is not defined</pre></html>",
         {Notice::failed(failureWith("Invalid credentials."))}},
        {"other text",
         502,
         "<html><body>Bad gateway</body></html>",
         {Notice::failed(failureWith(kGenericError))}},
        {"empty answer", 200, "", {Notice::failed(failureWith(kGenericError))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is fixed when a server is built, so each case gets its own, and the service
        // address has to be set again to match it.
        UploadServer service(UploadAnswer{.status = c.status, .body = c.body}, tls());
        ASSERT_TRUE(service.isRunning());
        useService(service.baseUrl());
        auto uploader = AristaPacketsUploader::initWithFile(path);
        QSignalSpy finished(uploader.get(), &PallexUploader::finished);
        RecordingDelegate delegate;
        uploader->setDelegate(&delegate);
        uploader->upload();
        waitForEnd(*uploader, finished, delegate);
        // Comparing complete lists also checks order and number: progress comes before the
        // success, and a failure brings a single notice.
        EXPECT_EQ(delegate.notices, c.expected);
    }
}

TEST_F(AristaPacketsUploaderTest, ARunWithoutAnAnswerFailsWithTheGenericError) {
    const QString path = writeFile("capture.pcapng", "pcapng");
    // The defaults describe a run in which nothing is wrong, and each case changes one of them.
    struct Case {
        const char* name;
        bool serverCertificateFromAnotherCa = false;
        bool nothingListening = false;
        QString curlPath = kCurl;
    };
    const Case cases[] = {
        {.name = "server certificate from a CA curl does not trust", .serverCertificateFromAnotherCa = true},
        {.name = "nothing listening", .nothingListening = true},
        {.name = "no curl at the path", .curlPath = dir_.filePath("no-such-curl")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prepared answer has the three members of a success, so a request that did get
        // through would be reported as an upload and fail the test.
        UploadServer service(UploadAnswer{.body = R"({"trace_id":"t","ticket":"k","email":"e"})"}, tls());
        ASSERT_TRUE(service.isRunning());
        useService(service.baseUrl());
        // The server keeps its certificate in all cases; what changes is the CA that curl trusts.
        // It is set on each pass because the first one leaves the other CA in place.
        trustCa(c.serverCertificateFromAnotherCa ? tls()->otherCaCertificate : tls()->caCertificate);
        QTcpServer closed;
        if (c.nothingListening) {
            // Listening without a port number makes the system choose a free one. Closing the
            // socket again gives an address where a connection is refused.
            ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
            useService(QString("https://127.0.0.1:%1").arg(closed.serverPort()));
            closed.close();
        }
        // A program that cannot be started has to end like any other failed run, with one notice
        // and the finished signal.
        auto uploader = AristaPacketsUploader::initWithFile(path, c.curlPath);
        QSignalSpy finished(uploader.get(), &PallexUploader::finished);
        RecordingDelegate delegate;
        uploader->setDelegate(&delegate);
        uploader->upload();
        waitForEnd(*uploader, finished, delegate);
        EXPECT_EQ(delegate.notices,
                  (std::vector{Notice::failed(
                      {{"uploader", "AristaPackets"}, {"pathtofile", path}, {"error", kGenericError}})}));
        // The server is up in all three cases. In the first one this shows that curl gave up
        // during the handshake, before it sent the request.
        EXPECT_FALSE(service.request()) << "the file went to a server whose certificate was not checked";
    }
}

TEST_F(AristaPacketsUploaderTest, AServiceThatNeverAnswersEndsInATimeOutFailure) {
    const QString path = writeFile("capture.pcapng", "pcapng");
    struct Case {
        const char* name;
        UploadAnswer answer;
    };
    const Case cases[] = {
        // The TCP connection opens, the TLS handshake never completes: the connection time-out.
        {"connection never set up", UploadAnswer{.neverAccept = true}},
        // The whole request goes out and no answer comes back: the low-speed limit.
        {"request taken, no answer", UploadAnswer{.hang = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadServer service(c.answer, tls());
        ASSERT_TRUE(service.isRunning());
        useService(service.baseUrl());
        test::LogCapture log;
        auto uploader = AristaPacketsUploader::initWithFile(path);
        // These replace the 30 and 60 seconds seen on the command line above. They have to be set
        // before upload(), which starts curl with them.
        uploader->setTimeLimits(2, 2);
        QSignalSpy finished(uploader.get(), &PallexUploader::finished);
        RecordingDelegate delegate;
        uploader->setDelegate(&delegate);
        QElapsedTimer elapsed;
        elapsed.start();
        uploader->upload();
        waitForEnd(*uploader, finished, delegate);
        // The lower bound shows that curl really waited and did not fail at once; it stays under
        // the 2 seconds to allow for imprecise timers. The upper bound is below the normal 30 and
        // 60 seconds, so it shows that the shortened limits were used.
        EXPECT_GE(elapsed.elapsed(), 1500);
        EXPECT_LT(elapsed.elapsed(), 20000);
        EXPECT_EQ(
            delegate.notices,
            (std::vector{Notice::failed({{"uploader", "AristaPackets"},
                                         {"pathtofile", path},
                                         {"error", "The connection to the Packets service timed out."}})}));
        // 28 is curl's exit status for an operation that timed out. Both limits end in it, which
        // is why the two cases share one message.
        EXPECT_TRUE(log.mentions("curl ended with status 28")) << "curl's own message is kept in the log";
    }
}

TEST_F(AristaPacketsUploaderTest, DestroyingTheUploaderEndsCurlAndReportsNothing) {
    UploadServer service(UploadAnswer{.hang = true}, tls());
    ASSERT_TRUE(service.isRunning());
    useService(service.baseUrl());
    // Declared before the uploader, so that it still exists while the uploader is being destroyed.
    RecordingDelegate delegate;
    auto uploader = AristaPacketsUploader::initWithFile(writeFile("capture.pcapng", "pcapng"));
    uploader->setDelegate(&delegate);
    uploader->upload();
    // Once the request has arrived curl is certainly running, so the reset below interrupts an
    // upload in progress and not one about to start.
    ASSERT_TRUE(service.waitForRequest(20000));
    const std::vector<pid_t> curl = curlChildren();
    ASSERT_THAT(curl, SizeIs(1));

    // There is no wait after this line: the destructor may return only when curl has ended and
    // been reaped. A process that has ended but was not reaped keeps its entry in /proc, so the
    // one check covers both.
    uploader.reset();
    EXPECT_FALSE(QFileInfo::exists(QString("/proc/%1").arg(curl.front())))
        << "curl still running, or not reaped";
    service.stop();
    // The event loop gets some time to deliver a notice that might have been queued before the
    // uploader went away; without it the empty list would prove little.
    QTest::qWait(300);
    EXPECT_THAT(delegate.notices, IsEmpty());
}

}  // namespace
}  // namespace pallex
