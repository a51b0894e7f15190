// CloudSharkUploader against a real HTTP server on 127.0.0.1 (tests/peers/upload_server.py): the exact
// request, how each kind of answer is reported, transfer failures and the time-out, progress, and lifetimes.
// The test thread runs the event loop that the uploader and its notices use.
#include "sharing/CloudSharkUploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <vector>

#include "peers/UploadServer.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Sanitizers.h"
#include "sharing/UploaderTestSupport.h"

namespace pallex {
namespace {

using test::Notice;
using test::RecordingDelegate;
using test::UploadAnswer;
using test::UploadServer;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// One fixed token serves two checks: the request test expects it in the URL path, and the
// transfer-failure test expects it nowhere in the log.
constexpr char kToken[] = "5f3c9e0d1b2a4c6e8f7091a2b3c4d5e6";

// Byte i is i * 7 mod 256, so byte 37 is 259 - 256 = 3. As 7 is odd, the pattern passes through
// all 256 values before it repeats, so a lost or shifted piece shows unless the shift is a
// multiple of 256.
QByteArray fileContent(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    return bytes;
}

// A "kB" line of /proc/self/status, such as VmRSS or VmHWM; -1 when missing.
qint64 statusKb(const char* field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The field must include its colon. "VmRSS:" leaves "1234 kB" after trimming, and the part
        // before the space is the number; without the colon, that character would stay in front
        // and the conversion would give 0.
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

class CloudSharkUploaderTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test runs without a usable
    // directory.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        Preferences::standard().setOverride(PreferenceKey::CloudSharkApplianceAPIToken, QString(kToken));
    }
    // Runs even when an assertion has left the test body early, so the token and URL set on the
    // shared preferences don't reach the next test.
    void TearDown() override { Preferences::standard().clearOverrides(); }

    // Called anew for every server a test starts, and before the uploader that is to use it is
    // created.
    void useAppliance(const QString& baseUrl) {
        Preferences::standard().setOverride(PreferenceKey::CloudSharkApplianceURL, baseUrl);
    }
    QString writeFile(const QString& name, const QByteArray& content) {
        return test::writeFile(dir_.filePath(name), content);
    }
    // Uploads and runs the event loop until the uploader has finished.
    void uploadToEnd(CloudSharkUploader& uploader, RecordingDelegate& delegate, int timeoutMs = 20000) {
        // The spy must exist before upload() so that a signal emitted during that call is counted.
        // QSignalSpy::wait() waits for a further emission, which is why the count is looked at
        // first. A failed assertion here returns from this helper only, not from the calling test.
        QSignalSpy finished(&uploader, &PallexUploader::finished);
        uploader.setDelegate(&delegate);
        uploader.upload();
        // A real event loop, not qWaitFor's polling: the body is read on the main thread piece by piece, and
        // a loop that sleeps between turns would slow a large upload to a crawl.
        ASSERT_TRUE(finished.count() == 1 || finished.wait(timeoutMs));
        // The wait ends with the first signal; the exact count also catches a second one that came
        // in by then.
        EXPECT_EQ(finished.count(), 1);
        EXPECT_TRUE(delegate.allOnMainThread);
        for (const PallexUploader* sender : delegate.senders) EXPECT_EQ(sender, &uploader);
    }

    // Removes the directory and the captures in it when the fixture is destroyed, after each test.
    QTemporaryDir dir_;
};

// Each case has a server of its own, so the recorded request can only come from that case's
// uploader. The target is compared as raw text, still percent-encoded, because decoding it first
// would hide a difference in escaping.
TEST_F(CloudSharkUploaderTest, PutsTheWholeFileWithTheTokenInThePathAndQueryEncodedParameters) {
    struct Case {
        const char* fileName;
        std::optional<std::pair<QString, QString>> tagsAndComments;  // nullopt: initWithFile(path)
        const char* query;
    };
    // Text is turned into UTF-8 and then escaped byte by byte, so é becomes %C3%A9. In "100% #1"
    // the percent sign becomes %25, the space %20 and the hash %23, giving 100%25%20%231; a bare
    // hash would begin the URL's fragment and cut the query short.
    const Case cases[] = {
        {"trace.pcapng", std::nullopt, "filename=trace.pcapng;additional_tags=;comments="},
        {"wifi capture.pcap", std::pair{QString("lab 2"), QString("first run")},
         "filename=wifi%20capture.pcap;additional_tags=lab%202;comments=first%20run"},
        // Characters a query may hold go as they are, even the separators.
        {"a;b&c=d.pcap", std::pair{QString("x=1&y=2;z"), QString("why? it's (all) ok! $5 +*,:@/~-._")},
         "filename=a;b&c=d.pcap;additional_tags=x=1&y=2;z;comments=why?%20it's%20(all)%20ok!%20$5%20+*,:@/"
         "~-._"},
        {"r\u00e9seau.pcap", std::pair{QString("100% #1"), QString("[x] \"q\" <y> {z} |\\^`")},
         "filename=r%C3%A9seau.pcap;additional_tags=100%25%20%231;"
         "comments=%5Bx%5D%20%22q%22%20%3Cy%3E%20%7Bz%7D%20%7C%5C%5E%60"},
    };
    // 3001 is not a multiple of a power-of-two buffer size, so a sender that works in such blocks
    // has to get a partial last one right.
    const QByteArray content = fileContent(3001);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        UploadServer appliance(UploadAnswer{.body = R"({"id":"a1","filename":"x"})"});
        ASSERT_TRUE(appliance.isRunning());
        useAppliance(appliance.baseUrl());
        const QString path = writeFile(QString::fromUtf8(c.fileName), content);
        // The one-argument form must still send both optional parameters, with empty values, as
        // the first case expects.
        auto uploader = c.tagsAndComments ? CloudSharkUploader::initWithFile(path, c.tagsAndComments->first,
                                                                             c.tagsAndComments->second)
                                          : CloudSharkUploader::initWithFile(path);
        RecordingDelegate delegate;
        uploadToEnd(*uploader, delegate);

        const std::optional<test::RecordedRequest> request = appliance.request();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, "PUT");
        // Both places are filled in a single pass, so sequences such as %20 inside the inserted
        // query are not taken for further place markers.
        EXPECT_EQ(request->target, QString("/api/v1/%1/upload?%2").arg(kToken, c.query));
        EXPECT_EQ(request->header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(request->header("Content-Length"), "3001");
        EXPECT_EQ(request->body, content);
    }
}

// The same refusal is sent with status 401 and with 200 and must give the same notice, which shows
// that the status has no part in the decision.
TEST_F(CloudSharkUploaderTest, ReportsAcceptanceAndRefusalFromTheBodyWhateverTheStatusAndNothingElse) {
    const QString path = writeFile("trace.pcapng", fileContent(100));
    // The error is the first entry of "exceptions" with a full stop added: "Invalid API token"
    // becomes "Invalid API token." and "Second reason" is dropped. The path, tags and comments
    // given to the uploader come back unchanged.
    const QVariantMap refusal{{"uploader", "CloudShark"},
                              {"error", "Invalid API token."},
                              {"pathtofile", path},
                              {"tags", "lab"},
                              {"comments", "night run"}};
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        std::vector<Notice> expected;
    };
    // The last two cases expect no outcome at all, only the finished signal that uploadToEnd waits
    // for. An id without a filename counts neither as acceptance nor as refusal.
    const Case cases[] = {
        {"accepted",
         200,
         R"({"id":"4e3f2a","filename":"trace.pcapng","size":100})",
         {Notice::uploaded({{"uploader", "CloudShark"}, {"id", "4e3f2a"}, {"filename", "trace.pcapng"}})}},
        // An HTTP error status is still an answer: one notice, from the body.
        {"refused",
         401,
         R"({"exceptions":["Invalid API token","Second reason"],"status":401})",
         {Notice::failed(refusal)}},
        {"refused with success status",
         200,
         R"({"exceptions":["Invalid API token"]})",
         {Notice::failed(refusal)}},
        {"not JSON", 502, "<html><body>Bad gateway</body></html>", {}},
        {"JSON without id, filename or exceptions", 200, R"({"id":"4e3f2a","status":"queued"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadServer appliance(UploadAnswer{.status = c.status, .body = c.body});
        ASSERT_TRUE(appliance.isRunning());
        useAppliance(appliance.baseUrl());
        auto uploader = CloudSharkUploader::initWithFile(path, "lab", "night run");
        RecordingDelegate delegate;
        uploadToEnd(*uploader, delegate);
        // The whole list is compared, so a duplicate or an extra outcome fails as well as a
        // missing one.
        EXPECT_EQ(delegate.outcomes(), c.expected);
    }
}

TEST_F(CloudSharkUploaderTest, ATransferWithoutAnAnswerFailsWithTheErrorTextAndALogLineWithoutTheToken) {
    const QString path = writeFile("trace.pcapng", fileContent(2000));
    struct Case {
        const char* name;
        bool applianceStalls;  // else nothing listens at the URL
        QString path;
        const char* errorSays;
    };
    // The missing file is paired with a URL where nothing listens, so its expected text also shows
    // that the file error is reported and not a refused connection.
    const Case cases[] = {
        {"nothing listening", false, path, "Connection refused"},
        {"appliance takes the file and never answers", true, path, "The request timed out."},
        {"unreadable file", false, dir_.filePath("missing.pcapng"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the branch so that a stalling server lives until the end of the
        // iteration; it stays empty when nothing is meant to listen.
        std::optional<UploadServer> appliance;
        if (c.applianceStalls) {
            appliance.emplace(UploadAnswer{.hang = true});
            ASSERT_TRUE(appliance->isRunning());
            useAppliance(appliance->baseUrl());
        } else {
            // Listening briefly makes the system pick a free port. The socket closes at the end of
            // this block, before the upload starts, so a connection to that port is refused.
            QTcpServer closed;
            ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
            useAppliance(QString("http://127.0.0.1:%1").arg(closed.serverPort()));
        }
        test::LogCapture log;
        auto uploader = CloudSharkUploader::initWithFile(c.path, "lab", "night run");
        RecordingDelegate delegate;
        QElapsedTimer elapsed;
        elapsed.start();
        // The wait is longer than the 30 seconds allowed below, so a time-out that comes late is
        // caught by that bound with its error text and not by the wait.
        uploadToEnd(*uploader, delegate, 60000);

        ASSERT_THAT(delegate.outcomes(), SizeIs(1));
        const Notice failure = delegate.outcomes().front();
        EXPECT_EQ(failure.kind, Notice::Kind::Failed);
        const QString error = failure.userInfo.value("error").toString();
        EXPECT_TRUE(error.contains(c.errorSays)) << qPrintable(error);
        // The error is compared with itself here, since its text has been checked above. What this
        // adds is that the other four values are right and that the map has no further keys.
        EXPECT_EQ(failure.userInfo, (QVariantMap{{"uploader", "CloudShark"},
                                                 {"error", error},
                                                 {"pathtofile", c.path},
                                                 {"tags", "lab"},
                                                 {"comments", "night run"}}));
        EXPECT_THAT(log.lines(),
                    ::testing::Contains("Failed to upload capture data: " + error.toStdString()));
        // The token is part of the request URL, so an error text that quoted the URL would carry
        // it into the log.
        EXPECT_FALSE(log.mentions(kToken));
        if (c.applianceStalls) {
            // The request's time-out counts from the last byte that moved.
            EXPECT_GE(elapsed.elapsed(), 2500) << qPrintable(error);
            // The lower bound rules out a failure for some quicker reason; this one shows that a
            // silent server doesn't hold the upload for long.
            EXPECT_LE(elapsed.elapsed(), 30000) << qPrintable(error);
        }
    }
}

// The first part calls the progress method directly with chosen counts, and the second checks the
// sequence that a real transfer produces.
TEST_F(CloudSharkUploaderTest, ProgressIsThePercentOfTheBodySentTruncated) {
    struct Case {
        qint64 sent;
        qint64 expected;
        std::vector<Notice> notices;
    };
    // Truncation matters just below the end: 9999 of 10000 is 99.99 percent and must show as 99,
    // so that 100 means the whole body. A total of 0 or -1 gives no percentage and therefore no
    // notice.
    const Case cases[] = {
        {2500, 10000, {Notice::progress(25)}},
        {9999, 10000, {Notice::progress(99)}},
        {10000, 10000, {Notice::progress(100)}},
        {3'000'000'000, 6'000'000'000, {Notice::progress(50)}},  // beyond 32 bits
        {0, 0, {}},                                              // nothing to send
        {100, -1, {}},                                           // total unknown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sent << " of " << c.expected);
        // The file may be empty because nothing is uploaded in this loop; the counts passed below
        // are all that matters.
        auto uploader = CloudSharkUploader::initWithFile(writeFile("trace.pcapng", {}));
        RecordingDelegate delegate;
        uploader->setDelegate(&delegate);
        uploader->didSendBodyData(c.sent, c.expected);
        EXPECT_THAT(delegate.notices, IsEmpty())
            << "notices are posted to the main thread, never called inline";
        // Lets the event loop deliver what was posted. In the cases that expect nothing, this is
        // the time in which an unwanted notice would turn up.
        QTest::qWait(50);
        EXPECT_EQ(delegate.notices, c.notices);
    }

    // While a real upload sends its body.
    UploadServer appliance(UploadAnswer{.body = R"({"id":"a1","filename":"big.pcapng"})"});
    ASSERT_TRUE(appliance.isRunning());
    useAppliance(appliance.baseUrl());
    auto uploader = CloudSharkUploader::initWithFile(writeFile("big.pcapng", fileContent(4 << 20)));
    RecordingDelegate delegate;
    uploadToEnd(*uploader, delegate);
    std::vector<int> percents;
    for (const Notice& notice : delegate.notices) {
        if (notice.kind == Notice::Kind::Progress) {
            percents.push_back(notice.completed);
        } else {
            // The loop variable is a reference into the vector, so equal addresses mean the same
            // element. Anything but progress must therefore be the last notice.
            EXPECT_EQ(&notice, &delegate.notices.back()) << "progress after the outcome";
        }
    }
    ASSERT_FALSE(percents.empty());
    // Sorted order allows repeats, so two reports may carry the same percentage, but none may
    // fall.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_GE(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
}

TEST_F(CloudSharkUploaderTest, ALargeFileIsStreamedFromDiskWithoutHoldingItInMemory) {
    // 200 MB, mostly a hole, with a distinct piece every 8 MB so that a byte out of place changes the digest.
    constexpr qint64 kSize = 200ll << 20;
    const QString path = dir_.filePath("large.pcapng");
    {
        // The inner scope closes the file, which writes out buffered data before it is read again
        // for the digest.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kSize));
        const QByteArray piece = fileContent(64 << 10);
        for (qint64 at = 0; at + piece.size() <= kSize; at += 8 << 20) {
            // Piece k starts k bytes past its 8 MB boundary: the third is at 16777216 + 2. All
            // pieces hold the same bytes, so this growing offset is what makes swapped 8 MB blocks
            // change the digest. The last of the 25 starts 24 bytes past 192 MB and still fits.
            ASSERT_TRUE(file.seek(at + at / (8 << 20)));
            ASSERT_EQ(file.write(piece), piece.size());
        }
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    // The digest is taken before the memory baseline, so the buffers used for it don't count
    // towards the upload's peak.
    ASSERT_TRUE(sha256.addData(&file));
    file.close();

    UploadServer appliance(
        UploadAnswer{.body = R"({"id":"a1","filename":"large.pcapng"})", .digestBody = true});
    ASSERT_TRUE(appliance.isRunning());
    useAppliance(appliance.baseUrl());
    // Peak RSS from here on: "5" resets VmHWM to the current RSS.
    QFile clearRefs("/proc/self/clear_refs");
    ASSERT_TRUE(clearRefs.open(QIODevice::WriteOnly));
    ASSERT_EQ(clearRefs.write("5"), 1);
    clearRefs.close();
    // Read straight after the reset, so the difference from the later peak is what the process
    // gained during the upload.
    const qint64 baselineKb = statusKb("VmRSS:");

    auto uploader = CloudSharkUploader::initWithFile(path);
    RecordingDelegate delegate;
    // The main thread stays free: its event loop keeps turning while the body goes out.
    QElapsedTimer sinceLastTurn;
    qint64 longestTurnMs = 0;
    QTimer ticker;
    ticker.setInterval(10);
    // restart() returns the milliseconds since the previous tick and starts again, so the largest
    // value is the longest time the event loop was held up.
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestTurnMs = std::max(longestTurnMs, sinceLastTurn.restart()); });
    // Must come before the ticker starts, because restarting a QElapsedTimer that was never
    // started has no defined result.
    sinceLastTurn.start();
    ticker.start();
    uploadToEnd(*uploader, delegate, 120000);
    ticker.stop();

    const qint64 peakKb = statusKb("VmHWM:");
    ASSERT_GT(baselineKb, 0);
    if (!PALLEX_ADDRESS_SANITIZER) {  // its quarantine keeps freed buffers resident on purpose
        // The limit is an eighth of the file: 204800 kB / 8 = 25600 kB. Holding the whole body in
        // memory even once would go far past it.
        EXPECT_LT(peakKb - baselineKb, (kSize >> 10) / 8)
            << "peak " << peakKb << " kB from " << baselineKb << " kB";
    }
    EXPECT_LT(longestTurnMs, 1000);

    EXPECT_EQ(delegate.outcomes(),
              (std::vector{Notice::uploaded(
                  {{"uploader", "CloudShark"}, {"id", "a1"}, {"filename", "large.pcapng"}})}));
    const std::optional<test::RecordedRequest> request = appliance.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Content-Length"), QString::number(kSize));
    // Size and digest are compared in place of the bytes, so the test needn't hold 200 MB itself.
    EXPECT_EQ(request->bodySize, kSize);
    EXPECT_EQ(request->bodySha256, QString::fromLatin1(sha256.result().toHex()));
}

TEST_F(CloudSharkUploaderTest, NothingIsReportedOnceTheUploaderOrItsDelegateHasGone) {
    const QString path = writeFile("trace.pcapng", fileContent(1000));
    {
        SCOPED_TRACE("uploader destroyed while the appliance is silent");
        UploadServer appliance(UploadAnswer{.hang = true});
        ASSERT_TRUE(appliance.isRunning());
        useAppliance(appliance.baseUrl());
        RecordingDelegate delegate;
        auto uploader = CloudSharkUploader::initWithFile(path);
        uploader->setDelegate(&delegate);
        uploader->upload();
        // Makes sure the request is under way, so that the reset below destroys an uploader with a
        // transfer still open.
        ASSERT_TRUE(appliance.waitForRequest(10000));
        uploader.reset();
        delegate.notices.clear();  // progress delivered before
        // A live reply would now fail at once with the closed connection.
        appliance.stop();
        // Nothing signals that a notice will not come, so the test gives a late one half a second
        // to appear.
        QTest::qWait(500);
        EXPECT_THAT(delegate.notices, IsEmpty());
    }
    {
        SCOPED_TRACE("delegate destroyed before the answer");
        UploadServer appliance(UploadAnswer{.body = R"({"id":"a1","filename":"trace.pcapng"})"});
        ASSERT_TRUE(appliance.isRunning());
        useAppliance(appliance.baseUrl());
        auto uploader = CloudSharkUploader::initWithFile(path);
        // With the delegate gone, this signal is the only way left to see that the upload ended.
        // uploadToEnd can't be used, as it reads the delegate afterwards.
        QSignalSpy finished(uploader.get(), &PallexUploader::finished);
        auto delegate = std::make_unique<RecordingDelegate>();
        uploader->setDelegate(delegate.get());
        uploader->upload();
        delegate.reset();  // a call now would reach freed memory (the sanitizer build reports it)
        EXPECT_EQ(uploader->delegate(), nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 20000));
        // The upload still reached the server, so losing the delegate silences the notices without
        // stopping the transfer.
        EXPECT_TRUE(appliance.request());
    }
}

}  // namespace
}  // namespace pallex
