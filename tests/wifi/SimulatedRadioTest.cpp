// The simulated radio captured through real libpcap on its TUN device: what each channel hears, retuning,
// frame checksums (zlib and tshark), the adapter's refusals and the interface events.
// Test main thread; the radio writes on its own thread.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "platform/Machine.h"
#include "support/TestSupport.h"
#include "wifi/SimulatedRadio.h"
#include "wifi/SimulatedWiFiClient.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Radiotap fields and 802.11 header fields are little-endian, so the low byte comes first. There
// is no bounds check: the caller must know that at + 1 lies inside the bytes.
unsigned le16(const Bytes& b, std::size_t at) {
    return static_cast<unsigned>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return le16(b, at) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// A captured frame taken apart by hand, with the radiotap field table of the radiotap standard (fields 0–14),
// so the test does not share the generator's idea of the layout.
struct Frame {
    // The whole capture: radiotap header, 802.11 frame, then the four checksum bytes. The offsets
    // in the methods below are counted from radiotapLength, so they hold only after parse() has
    // set it.
    Bytes bytes;
    std::size_t radiotapLength = 0;
    unsigned flags = 0;
    unsigned frequency = 0;
    unsigned channelFlags = 0;
    int signal = 0;
    // Stays false when the checksum was not examined, as for a frame whose flags do not announce
    // one, and not just when it is wrong.
    bool fcsValid = false;

    unsigned frameControl() const { return le16(bytes, radiotapLength); }
    // Compares the whole word, so a beacon with any frame control flag set would not count as one.
    bool isBeacon() const { return frameControl() == 0x0080; }
    // The mask drops the two version bits and the flag byte, leaving type and subtype. QoS data
    // therefore matches whatever its direction flags are.
    bool isQosData() const { return (frameControl() & 0xFC) == 0x88; }
    MacAddress transmitter() const {
        MacAddress mac{};
        // The transmitter is the second address: 2 bytes of frame control, 2 of duration and 6 of
        // the first address come before it.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(radiotapLength + 10), 6, mac.begin());
        return mac;
    }
    // A beacon's tagged element, or empty.
    Bytes element(unsigned id) const {
        // Elements start after the 24-byte management header and the 12 fixed bytes of a beacon:
        // timestamp 8, interval 2, capabilities 2.
        std::size_t at = radiotapLength + 24 + 12;
        // The last four bytes are the checksum and must not be read as an element.
        const std::size_t end = bytes.size() - 4;
        // Each element is an id byte, a length byte and then its content. The first match wins,
        // and an element of length zero cannot be told apart from a missing one.
        while (at + 2 <= end) {
            const std::size_t length = bytes[at + 1];
            if (bytes[at] == id)
                return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
            at += 2 + length;
        }
        return {};
    }
    QString ssid() const {
        // Element 0 is the network name. It has no terminating zero, so its size is passed along.
        const Bytes s = element(0);
        return QString::fromUtf8(reinterpret_cast<const char*>(s.data()), static_cast<qsizetype>(s.size()));
    }
};

Frame parse(Bytes bytes) {
    // Indexed by field number. Fields that are not needed must be listed too, because the position
    // of a later field depends on the sizes and alignments before it.
    static constexpr std::pair<unsigned, unsigned> kFields[] = {// alignment, size
                                                                {8, 8}, {1, 1}, {1, 1}, {2, 4}, {2, 4},
                                                                {1, 1}, {1, 1}, {2, 2}, {2, 2}, {2, 2},
                                                                {1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 2}};
    Frame f;
    f.bytes = std::move(bytes);
    // The parameter has been moved from, so everything below reads the bytes through the frame.
    const Bytes& b = f.bytes;
    EXPECT_GE(b.size(), 8u);
    f.radiotapLength = le16(b, 2);
    const std::uint32_t present = le32(b, 4);
    // Bit 31 would announce another presence word, and the fields would then not begin at offset
    // 8.
    EXPECT_EQ(present & 0x80000000u, 0u) << "no extended presence words expected";
    std::size_t at = 8;
    for (unsigned field = 0; field < 15; ++field) {
        if ((present & (1u << field)) == 0) continue;
        const auto [align, size] = kFields[field];
        // Rounds up to the field's alignment, counted from the start of the radiotap header: at 9
        // with alignment 2 it gives (9 + 1) / 2 * 2 = 10. Without it, a field after a single byte
        // would be read from its padding.
        at = (at + align - 1) / align * align;
        if (field == 1) f.flags = b[at];
        if (field == 3) {
            f.frequency = le16(b, at);
            f.channelFlags = le16(b, at + 2);
        }
        // The signal is a signed byte in dBm: 0xD7 is 215 unsigned and must become -41.
        if (field == 5) f.signal = static_cast<std::int8_t>(b[at]);
        at += size;
    }
    // The fields must end within the length the header states; a generator that sets a presence
    // bit without writing the field can fail here.
    EXPECT_LE(at, f.radiotapLength);
    // Flag 0x10 says that the frame ends with its checksum. The 28 bytes are the 24 of a basic
    // header plus the checksum, which also keeps the subtraction below from wrapping.
    if ((f.flags & 0x10) != 0 && b.size() >= f.radiotapLength + 28) {
        const auto* frame = b.data() + f.radiotapLength;
        const auto length = static_cast<uInt>(b.size() - f.radiotapLength - 4);
        // zlib's CRC-32 is the one 802.11 uses. It covers the frame without the radiotap header
        // and without the checksum itself, which is stored low byte first.
        f.fcsValid = crc32(crc32(0, Z_NULL, 0), frame, length) == le32(b, b.size() - 4);
    }
    return f;
}

// A monitor-style libpcap handle on the radio, opened the way the Wi-Fi capture opens one.
class Capture {
public:
    explicit Capture(const QString& interfaceName) {
        char error[PCAP_ERRBUF_SIZE] = {};
        handle_ = pcap_create(interfaceName.toUtf8().constData(), error);
        EXPECT_NE(handle_, nullptr) << error;
        // The gtest ASSERT macros cannot be used in a constructor, so the failure is recorded
        // above and the rest is skipped by hand.
        if (handle_ == nullptr) return;
        // Frames longer than this would arrive cut, and both the length and the checksum tests
        // need whole ones. Like the next two options, it has to be set before activation.
        pcap_set_snaplen(handle_, 2400);
        // Delivers each frame as it arrives. With buffering, frames could turn up in a later read,
        // after the radio has been retuned.
        pcap_set_immediate_mode(handle_, 1);
        pcap_set_timeout(handle_, 100);
        EXPECT_EQ(pcap_activate(handle_), 0) << pcap_geterr(handle_);
        EXPECT_EQ(pcap_datalink(handle_), DLT_IEEE802_11_RADIO);
        EXPECT_EQ(pcap_set_datalink(handle_, DLT_IEEE802_11_RADIO), 0);
        // Lets pcap_dispatch return when nothing is waiting; otherwise a silent channel could hold
        // read() past its end time.
        EXPECT_EQ(pcap_setnonblock(handle_, 1, error), 0) << error;
    }
    ~Capture() {
        if (dumper_ != nullptr) pcap_dump_close(dumper_);
        if (handle_ != nullptr) pcap_close(handle_);
    }
    // A copy would close the same libpcap handle a second time.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Also writes every frame read from now on to a pcap file.
    void dumpTo(const QString& path) { dumper_ = pcap_dump_open(handle_, path.toUtf8().constData()); }

    // Everything received for about `milliseconds`.
    std::vector<Frame> read(int milliseconds) {
        std::vector<Frame> frames;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
        // The loop waits on this descriptor for at most 10 ms per round, so a quiet channel
        // neither spins nor overruns the end time by much. The result of the poll is not needed,
        // since the dispatch that follows returns at once when there is nothing to read.
        pollfd fd{pcap_get_selectable_fd(handle_), POLLIN, 0};
        while (Clock::now() < end) {
            ::poll(&fd, 1, 10);
            pcap_dispatch(
                handle_, -1,
                [](u_char* user, const pcap_pkthdr* header, const u_char* data) {
                    // libpcap takes a plain function, so the lambda captures nothing and finds the
                    // capture and the frame list through the user pointer.
                    auto* self = reinterpret_cast<std::pair<Capture*, std::vector<Frame>*>*>(user);
                    if (self->first->dumper_ != nullptr) {
                        pcap_dump(reinterpret_cast<u_char*>(self->first->dumper_), header, data);
                    }
                    // Copied because libpcap's buffer is valid only during the callback.
                    self->second->push_back(parse(Bytes(data, data + header->caplen)));
                },
                reinterpret_cast<u_char*>(&target(frames)));
        }
        // Puts the frames in the file at the end of each read, so that it is complete even while
        // the capture stays open.
        if (dumper_ != nullptr) pcap_dump_flush(dumper_);
        return frames;
    }

private:
    // Returns a reference to a member because the callback needs the address of something that
    // outlives the expression. The stored pointer refers to the local list of read() and is stale
    // once that returns.
    std::pair<Capture*, std::vector<Frame>*>& target(std::vector<Frame>& frames) {
        target_ = {this, &frames};
        return target_;
    }
    pcap_t* handle_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::pair<Capture*, std::vector<Frame>*> target_;
};

QString uniqueInterfaceName(const char* suffix) {
    // Linux allows 15 characters in an interface name; 4 + 5 digits + a one-letter suffix makes at
    // most 10. The process id keeps parallel runs apart, the suffix the tests of one run.
    return QStringLiteral("psim%1%2").arg(::getpid() % 100000).arg(QLatin1String(suffix));
}

SimulatedAccessPoint accessPoint(const char* ssid, std::uint8_t last, WiFiChannel channel,
                                 double dataPerSecond) {
    SimulatedAccessPoint ap;
    ap.ssid = ssid;
    // Only the last byte differs, and transmitters() tells the networks apart by it. The leading
    // 0x02 marks a locally administered address.
    ap.bssid = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    ap.channel = channel;
    ap.dataFramesPerSecond = dataPerSecond;
    ap.dataFrameBodyLength = 300;
    // Gives each network its own level, -41 to -44 for the four used here, inside the range the
    // channel test accepts.
    ap.signalDbm = -40 - last;
    return ap;
}

constexpr WiFiChannel k5GHz36{36, WiFiBand::Band5GHz, WiFiWidth::Width20MHz};
constexpr WiFiChannel k2GHz1{1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz};
constexpr WiFiChannel k6GHz1{1, WiFiBand::Band6GHz, WiFiWidth::Width20MHz};
constexpr WiFiChannel k2GHz11{11, WiFiBand::Band2GHz, WiFiWidth::Width20MHz};

// Two networks on 5 GHz channel 36, and channel number 1 in both 2.4 and 6 GHz.
SimulatedRadioConfig neighbourhood(const char* nameSuffix) {
    SimulatedRadioConfig config;
    config.interfaceName = uniqueInterfaceName(nameSuffix);
    // The order matters: associatedAccessPoint is an index into this list, so 0 is "Office 5G" and
    // 1 is "Neighbour". A data rate of 0 leaves a network with beacons alone.
    config.accessPoints = {
        accessPoint("Office 5G", 1, {36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz}, 40),
        accessPoint("Neighbour", 2, {36, WiFiBand::Band5GHz, WiFiWidth::Width40MHz}, 0),
        accessPoint("Guest", 3, {1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}, 20),
        accessPoint("Lab 6E", 4, {1, WiFiBand::Band6GHz, WiFiWidth::Width160MHz}, 20),
    };
    // Starts joined to nothing; tests that need an association set the index themselves.
    config.associatedAccessPoint.reset();
    config.initialChannel = k5GHz36;
    return config;
}

std::unique_ptr<SimulatedWiFiClient> makeClient(const SimulatedRadioConfig& config) {
    Result<std::unique_ptr<SimulatedWiFiClient>> client = makeSimulatedWiFiClient(config);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    // Returns null after recording the failure, so callers assert on the pointer before using it.
    return client.ok() ? std::move(*client) : nullptr;
}

// The radio the capture helper creates for a simulated adapter: the adapter's device name and networks.
std::unique_ptr<SimulatedRadio> makeRadio(const SimulatedRadioConfig& config) {
    // Only the name and the networks are passed on. The association and the initial channel of the
    // configuration do not reach the radio, so each test has to tune it.
    Result<std::unique_ptr<SimulatedRadio>> radio =
        SimulatedRadio::create(config.interfaceName.toStdString(), config.accessPoints);
    EXPECT_TRUE(radio.ok()) << (radio.ok() ? "" : radio.error().message);
    return radio.ok() ? std::move(*radio) : nullptr;
}

std::set<std::uint8_t> transmitters(const std::vector<Frame>& frames) {
    std::set<std::uint8_t> lastBytes;
    for (const Frame& f : frames) lastBytes.insert(f.transmitter()[5]);
    return lastBytes;
}

class SimulatedRadioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running on machines where the TUN device
        // cannot be opened for reading and writing.
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    }
};

TEST_F(SimulatedRadioTest, HearsOnlyTheAccessPointsOfTheTunedChannel) {
    const SimulatedRadioConfig config = neighbourhood("a");
    const std::unique_ptr<SimulatedRadio> radio = makeRadio(config);
    ASSERT_TRUE(radio);
    Capture capture(config.interfaceName);

    struct Step {
        WiFiChannel channel;
        unsigned frequency;
        unsigned bandFlag;  // radiotap channel flag: 0x0080 2.4 GHz, 0x0100 5 GHz (also for 6 GHz)
        std::set<std::uint8_t> heard;
    };
    // Both networks on channel 36 are heard at 20 MHz although theirs are wider. The next two
    // steps use the same number, 1, on different bands, so a radio that matched by number alone
    // would hear 3 and 4 together.
    const Step steps[] = {
        {k5GHz36, 5180, 0x0100, {1, 2}},
        {k2GHz1, 2412, 0x0080, {3}},
        {k6GHz1, 5955, 0x0100, {4}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.frequency);
        radio->tune(step.channel);
        EXPECT_EQ(radio->tunedChannel(), step.channel);
        std::vector<Frame> frames = capture.read(700);
        // Frames written before the retune may still sit in the capture buffer; none may follow the first
        // frame of the new channel.
        const auto first = std::find_if(frames.begin(), frames.end(),
                                        [&](const Frame& f) { return f.frequency == step.frequency; });
        // Has to stop the step: with no frame of the new channel, the erase below would leave an
        // empty list and the per-frame checks would pass unnoticed.
        ASSERT_NE(first, frames.end());
        frames.erase(frames.begin(), first);
        EXPECT_EQ(transmitters(frames), step.heard);

        std::map<std::uint8_t, int> beacons;
        for (const Frame& f : frames) {
            EXPECT_EQ(f.frequency, step.frequency);
            // The mask covers both band bits, so the frame must carry the expected one and not the
            // other.
            EXPECT_EQ(f.channelFlags & 0x0180, step.bandFlag);
            EXPECT_TRUE(f.fcsValid);
            EXPECT_GE(f.signal, -90);
            EXPECT_LT(f.signal, -30);
            ASSERT_TRUE(f.isBeacon() || f.isQosData()) << std::hex << f.frameControl();
            if (f.isBeacon()) {
                ++beacons[f.transmitter()[5]];
                // Element 3 carries the channel number the network itself claims, which must agree
                // with the frequency in the radiotap header.
                EXPECT_EQ(f.element(3), Bytes{static_cast<std::uint8_t>(step.channel.channelNumber)});
            } else {
                // 26 bytes of QoS data header, the 300 bytes of body set in accessPoint() and 4 of
                // checksum.
                EXPECT_EQ(f.bytes.size(), f.radiotapLength + 26 + 300 + 4);
            }
        }
        // About ten beacons a second per network, whatever else it sends.
        for (std::uint8_t ap : step.heard) {
            // In 700 ms about seven beacons are due. The lower bound leaves room for a slow
            // machine, the upper one catches doubled beacons. A network that sent none gets a zero
            // entry from the map and fails here.
            EXPECT_GE(beacons[ap], 2) << int(ap);
            EXPECT_LE(beacons[ap], 9) << int(ap);
        }
    }

    // A channel with no network: nothing at all.
    radio->tune(k2GHz11);
    capture.read(150);  // what was in flight before the retune
    EXPECT_TRUE(capture.read(500).empty());
    // Untuned (the helper's radio before its first channel): nothing either.
    radio->tune(std::nullopt);
    capture.read(150);
    EXPECT_TRUE(capture.read(400).empty());
    // Counted over all the channels above, so a write that failed earlier shows here even if the
    // frames that did arrive looked right.
    EXPECT_EQ(radio->writeErrors(), 0u);
}

TEST_F(SimulatedRadioTest, BeaconsCarryTheNetworkAndTsharkAcceptsEveryChecksum) {
    const SimulatedRadioConfig config = neighbourhood("b");
    const std::unique_ptr<SimulatedRadio> radio = makeRadio(config);
    ASSERT_TRUE(radio);
    // Tuned 80 MHz wide, the radio must still carry "Neighbour", whose channel is 40 MHz: the
    // match goes by band and number.
    radio->tune(WiFiChannel{36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz});  // the network's own channel
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("radio.pcap"));
    {
        // The inner scope closes the capture, and with it the file, before tshark reads it.
        Capture capture(config.interfaceName);
        capture.dumpTo(file);
        std::set<QString> ssids;
        for (const Frame& f : capture.read(600)) {
            if (f.isBeacon()) ssids.insert(f.ssid());
        }
        EXPECT_EQ(ssids, (std::set<QString>{QStringLiteral("Office 5G"), QStringLiteral("Neighbour")}));
    }
    // A second opinion on the frames, independent of parse(). tshark has to be told to verify
    // checksums, or the status field would not say good or bad. The three fields come out
    // separated by tabs in the order they are asked for.
    const ToolResult tshark =
        runTool(QStringLiteral("tshark"),
                {QStringLiteral("-n"), QStringLiteral("-r"), file, QStringLiteral("-o"),
                 QStringLiteral("wlan.check_checksum:TRUE"), QStringLiteral("-T"), QStringLiteral("fields"),
                 QStringLiteral("-e"), QStringLiteral("wlan.fcs.status"), QStringLiteral("-e"),
                 QStringLiteral("radiotap.channel.freq"), QStringLiteral("-e"),
                 QStringLiteral("wlan.fc.type_subtype")});
    ASSERT_EQ(tshark.exitCode, 0) << tshark.errors.toStdString();
    const QStringList lines = tshark.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Guards the loop below, which would pass on empty output. In 600 ms about 12 beacons and 24
    // data frames are due.
    ASSERT_GT(lines.size(), 10);
    std::set<QString> subtypes;
    for (const QString& line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        ASSERT_EQ(fields.size(), 3) << line.toStdString();
        EXPECT_EQ(fields[0], QStringLiteral("1")) << "FCS status: " << line.toStdString();  // 1 = good
        EXPECT_EQ(fields[1], QStringLiteral("5180"));
        subtypes.insert(fields[2]);
    }
    // 0x0008 is a beacon and 0x0028 QoS data. Both must occur, so the checksum result covers both
    // kinds of frame.
    EXPECT_EQ(subtypes, (std::set<QString>{QStringLiteral("0x0008"), QStringLiteral("0x0028")}));
}

TEST_F(SimulatedRadioTest, AManagedInterfaceRejoinsOnlyWhenAsked) {
    SimulatedRadioConfig config = neighbourhood("r");
    const std::unique_ptr<SimulatedWiFiClient> client = makeClient(config);
    ASSERT_TRUE(client);
    SimulatedWiFiInterface& wifi = *client->interface();
    // Joined to nothing, yet a station, as a managed interface is.
    EXPECT_FALSE(wifi.isAssociated());
    EXPECT_EQ(wifi.interfaceMode(), WiFiInterfaceMode::Station);
    EXPECT_TRUE(wifi.canReconnect());

    ASSERT_TRUE(wifi.associate(QStringLiteral("Office 5G")).ok());
    // Keeps what was left behind; reconnect() needs this record to know which network to join
    // again.
    const WiFiDisconnection left = wifi.disassociate();
    EXPECT_EQ(left.networkName, QStringLiteral("Office 5G"));
    EXPECT_TRUE(left.canReconnect);
    // Gives a rejoin nobody asked for the time to happen before the next check.
    QTest::qWait(300);
    EXPECT_FALSE(wifi.isAssociated()) << "autoconnect is blocked after a disconnect";

    ASSERT_TRUE(wifi.reconnect(left).ok());
    EXPECT_TRUE(wifi.isAssociated());
    EXPECT_EQ(wifi.ssid(), QStringLiteral("Office 5G"));
    EXPECT_EQ(wifi.reconnections(), 1);

    // Joined elsewhere meanwhile: left alone.
    const WiFiDisconnection again = wifi.disassociate();
    ASSERT_TRUE(wifi.associate(QStringLiteral("Guest")).ok());
    // Succeeds without acting: the record still names "Office 5G", but the adapter is on "Guest"
    // by now. The unchanged count below shows that no rejoin took place.
    ASSERT_TRUE(wifi.reconnect(again).ok());
    EXPECT_EQ(wifi.ssid(), QStringLiteral("Guest"));
    EXPECT_EQ(wifi.reconnections(), 1);

    // Without a network service (iwd, wpa_supplicant alone) nothing here can rejoin.
    SimulatedRadioConfig plain = neighbourhood("p");
    plain.networkManager = false;
    plain.associatedAccessPoint = 0;
    const std::unique_ptr<SimulatedWiFiClient> unmanaged = makeClient(plain);
    ASSERT_TRUE(unmanaged);
    EXPECT_FALSE(unmanaged->interface()->canReconnect());
    const WiFiDisconnection gone = unmanaged->interface()->disassociate();
    EXPECT_FALSE(gone.canReconnect);
    // The refusal is an error and not a silent success, so a caller can tell that the user has to
    // rejoin by hand.
    EXPECT_FALSE(unmanaged->interface()->reconnect(gone).ok());
    EXPECT_FALSE(unmanaged->interface()->isAssociated());
}

TEST_F(SimulatedRadioTest, APoweredOffAdapterHasNoChannelAndLeavesItsNetwork) {
    SimulatedRadioConfig config = neighbourhood("c");
    config.associatedAccessPoint = 0;
    const std::unique_ptr<SimulatedWiFiClient> client = makeClient(config);
    ASSERT_TRUE(client);
    SimulatedWiFiInterface& wifi = *client->interface();
    const WiFiChannel network{36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz};
    EXPECT_EQ(wifi.wlanChannel(), network);

    wifi.setPower(false);
    EXPECT_FALSE(wifi.isAssociated());
    // Each getter has its own way to say that there is no channel: an empty optional here, 0 for
    // the number and -1 for band and width.
    EXPECT_EQ(wifi.wlanChannel(), std::nullopt);
    EXPECT_EQ(wifi.channelNumber(), 0);
    EXPECT_DOUBLE_EQ(wifi.channelBand(), -1.0);
    EXPECT_EQ(wifi.channelWidth(), -1);
    EXPECT_FALSE(wifi.associate(QStringLiteral("Office 5G")).ok()) << "nothing is joined while off";

    wifi.setPower(true);
    // Power alone brings the network's channel back, with no associate() in between.
    EXPECT_EQ(wifi.wlanChannel(), network);
}

class RecordingDelegate final : public WiFiClientDelegate {
public:
    void bssidDidChangeForWiFiInterfaceWithName(const QString& name) override { record("bssid", name); }
    void powerStateDidChangeForWiFiInterfaceWithName(const QString& name) override { record("power", name); }
    void ssidDidChangeForWiFiInterfaceWithName(const QString& name) override { record("ssid", name); }
    void record(const char* event, const QString& name) {
        // Checked in each callback, whichever thread caused the event. The list has no lock and
        // relies on this.
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        events.push_back(QString::fromLatin1(event) + QLatin1Char(' ') + name);
    }
    QStringList events;
};

TEST_F(SimulatedRadioTest, InterfaceEventsReachTheDelegateOnTheMainThread) {
    SimulatedRadioConfig config = neighbourhood("d");
    config.associatedAccessPoint = 1;
    const std::unique_ptr<SimulatedWiFiClient> client = makeClient(config);
    ASSERT_TRUE(client);
    SimulatedWiFiInterface& wifi = *client->interface();
    const QString name = wifi.interfaceName();
    RecordingDelegate delegate;
    client->setDelegate(&delegate);
    for (WiFiEventType type :
         {WiFiEventType::BSSID, WiFiEventType::Power, WiFiEventType::ModeChange, WiFiEventType::SSID}) {
        // Success is asserted for each type, ModeChange included, although the delegate has no
        // callback for it.
        ASSERT_TRUE(client->startMonitoringEventWithType(type).ok());
    }
    EXPECT_TRUE(wifi.isAssociated());
    EXPECT_EQ(wifi.ssid(), QStringLiteral("Neighbour"));
    EXPECT_EQ(wifi.networkName(), QStringLiteral("Neighbour"));
    EXPECT_EQ(wifi.channelWidth(), 40);

    // Left from another thread, as the capture thread would.
    std::thread([&] { wifi.disassociate(); }).join();
    // The state has changed by the time disassociate() returns, while the delegate has heard
    // nothing yet: its calls wait until the main thread runs its event loop in qWaitFor.
    EXPECT_FALSE(wifi.isAssociated());
    EXPECT_EQ(wifi.interfaceMode(), WiFiInterfaceMode::Station);  // a managed interface stays a station
    EXPECT_EQ(wifi.ssid(), std::nullopt);
    EXPECT_TRUE(delegate.events.isEmpty()) << "events arrive through the main thread's queue";
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.events.size() >= 2; }, 2000));
    EXPECT_EQ(delegate.events,
              (QStringList{QStringLiteral("bssid ") + name, QStringLiteral("ssid ") + name}));

    delegate.events.clear();
    wifi.disassociate();  // not associated: no change, no event
    ASSERT_TRUE(wifi.associate(QStringLiteral("Guest")).ok());
    EXPECT_EQ(wifi.wlanChannel(), (WiFiChannel{1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}));
    wifi.setPower(false);  // also leaves the network
    QTest::qWait(100);
    // Two events from joining, then three from switching off. The power event comes before those
    // of the network that is lost, and the disassociate() with nothing to leave adds none.
    EXPECT_EQ(delegate.events, (QStringList{QStringLiteral("bssid ") + name, QStringLiteral("ssid ") + name,
                                            QStringLiteral("power ") + name, QStringLiteral("bssid ") + name,
                                            QStringLiteral("ssid ") + name}));
    EXPECT_FALSE(wifi.associate(QStringLiteral("Nobody")).ok());
}

TEST_F(SimulatedRadioTest, EventsPostedBeforeTheClientGoesAreDropped) {
    RecordingDelegate delegate;
    {
        // The delegate outlives this scope and the client does not. The event loop does not run
        // inside it, so the power event is still queued when the client is destroyed; the wait
        // below would deliver it if it survived.
        const std::unique_ptr<SimulatedWiFiClient> client = makeClient(neighbourhood("e"));
        ASSERT_TRUE(client);
        client->setDelegate(&delegate);
        ASSERT_TRUE(client->startMonitoringEventWithType(WiFiEventType::Power).ok());
        client->interface()->setPower(false);
    }
    QTest::qWait(50);
    EXPECT_TRUE(delegate.events.isEmpty());
}

TEST_F(SimulatedRadioTest, CreationFailsLikeTheDeviceWould) {
    SimulatedRadioConfig config = neighbourhood("f");
    // Holds the device for the rest of the test, which is what makes the second creation fail.
    const std::unique_ptr<SimulatedRadio> first = makeRadio(config);
    ASSERT_TRUE(first);
    EXPECT_FALSE(Machine().wifiChipset(config.interfaceName).has_value())
        << "a virtual device has no chipset";
    // A device of that name is held open: a second radio cannot have it.
    Result<std::unique_ptr<SimulatedRadio>> radioAgain =
        SimulatedRadio::create(config.interfaceName.toStdString(), config.accessPoints);
    ASSERT_FALSE(radioAgain.ok());
    EXPECT_EQ(radioAgain.error().code, EBUSY) << radioAgain.error().message;

    // One client cannot have two adapters of one name either.
    const std::unique_ptr<SimulatedWiFiClient> client = makeClient(config);
    ASSERT_TRUE(client);
    Result<SimulatedWiFiInterface*> again = client->plugIn(config);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, EEXIST) << again.error().message;

    // The last name has 19 characters where Linux allows 15; "a/b" and ".." could not be folder
    // names in sysfs.
    for (const char* name : {"", "..", "a/b", "much-too-long-name0"}) {
        config.interfaceName = QString::fromLatin1(name);
        Result<std::unique_ptr<SimulatedWiFiClient>> bad = makeSimulatedWiFiClient(config);
        ASSERT_FALSE(bad.ok()) << name;
        EXPECT_EQ(bad.error().code, EINVAL);
    }
    // A fresh configuration, since the loop left an invalid name in the old one and that would
    // fail for the wrong reason.
    config = neighbourhood("g");
    // Valid indices run from 0 to 3, so this is the first one past the end.
    config.associatedAccessPoint = 4;  // there are four
    EXPECT_FALSE(makeSimulatedWiFiClient(config).ok());
}

TEST(SimulatedAdapterTest, DefaultAdapterIsAWiFi6ECard) {
    const std::vector<WiFiChannel> channels = SimulatedRadioConfig::defaultSimulatedAdapterChannels();
    // A set ordered by band, number and width drops repeats, so equal sizes below mean that no
    // combination is listed twice.
    const std::set<WiFiChannel, bool (*)(const WiFiChannel&, const WiFiChannel&)> unique(
        channels.begin(), channels.end(), [](const WiFiChannel& a, const WiFiChannel& b) {
            return std::tuple(a.channelBand, a.channelNumber, a.channelWidth) <
                   std::tuple(b.channelBand, b.channelNumber, b.channelWidth);
        });
    EXPECT_EQ(unique.size(), channels.size());
    // Collects the width codes in the order of the channel list, so the comparisons below check
    // that narrower widths come first as well as which ones exist.
    const auto widths = [&](WiFiBand band, std::int64_t number) {
        std::vector<int> found;
        for (const WiFiChannel& c : channels) {
            if (c.channelBand == band && c.channelNumber == number)
                found.push_back(static_cast<int>(c.channelWidth));
        }
        return found;
    };
    EXPECT_EQ(widths(WiFiBand::Band2GHz, 1), (std::vector<int>{1, 2}));
    EXPECT_EQ(widths(WiFiBand::Band2GHz, 13), (std::vector<int>{1, 2}));
    EXPECT_TRUE(widths(WiFiBand::Band2GHz, 14).empty());
    EXPECT_EQ(widths(WiFiBand::Band5GHz, 36), (std::vector<int>{1, 2, 3, 4}));
    // Channel 144 is at 5720 MHz, above the last 160 MHz block, so its codes stop one short of
    // those of channel 36.
    EXPECT_EQ(widths(WiFiBand::Band5GHz, 144), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(widths(WiFiBand::Band5GHz, 169).empty());
    EXPECT_EQ(widths(WiFiBand::Band6GHz, 37), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(widths(WiFiBand::Band6GHz, 233), (std::vector<int>{1}));
    // Every default network is on a channel the default adapter supports.
    for (const SimulatedAccessPoint& ap : defaultSimulatedAccessPoints()) {
        EXPECT_NE(std::find(channels.begin(), channels.end(), ap.channel), channels.end())
            << ap.ssid;
    }
}

}  // namespace
}  // namespace pallex::test
