// The packet record: private copies, timestamp, cancellation, and slicing under the preference.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>

#include "capture/FrameBuilder.h"
#include "capture/PallexPacket.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex::test {
namespace {

// Stores only the length, not the packet, so the log stays valid after the packet is gone. An
// empty log means main() never delivered.
struct RecordingDelegate : PallexPacketDelegate {
    std::vector<std::uint32_t> capturedLengths;
    void didProcessPacket(PallexPacket& packet) override {
        capturedLengths.push_back(packet.header().capturedLength);
    }
};

class PallexPacketTest : public ::testing::Test {
protected:
    // The preference store is shared by the whole process. Removing the key, rather than setting
    // it to false, restores the state where nothing was chosen, and TearDown also runs when an
    // ASSERT has ended the test early.
    void TearDown() override {
        Preferences::standard().removeObjectForKey(PreferenceKey::EnableAdaptivePacketSlicing);
    }
    // Sets len equal to caplen, so the packet starts out complete and a shorter length seen by the
    // delegate can only come from main().
    static PallexPacket::Ptr packetFor(const Bytes& frame, std::int32_t dlt) {
        pcap_pkthdr header{};
        header.ts.tv_sec = 1;
        header.ts.tv_usec = 5;
        header.caplen = static_cast<bpf_u_int32>(frame.size());
        header.len = header.caplen;
        return PallexPacket::initWithPcapHeader(header, frame.data(), "wlan0", dlt);
    }
};

TEST_F(PallexPacketTest, CopiesEverythingItIsGiven) {
    Bytes frame = {1, 2, 3, 4, 5};
    char name[] = "sensor-7";
    pcap_pkthdr header{};
    header.ts.tv_sec = 1;
    header.ts.tv_usec = 5;
    header.caplen = 5;
    // Differs from caplen so that swapping the two lengths would be noticed.
    header.len = 900;
    // Three seconds in the past, so a packet that ignored the argument and took the current time
    // would fail the comparison below.
    const auto arrival = PallexPacket::Clock::now() - std::chrono::seconds(3);
    PallexPacket::Ptr packet = PallexPacket::initWithPcapHeader(header, frame.data(), name, 195, arrival);
    // Both sources are overwritten before the checks: a packet that had kept either pointer would
    // now show zeros or "changed". The new name needs 8 bytes with its terminator and fits the 9
    // of the array.
    frame.assign(5, 0);
    std::strcpy(name, "changed");

    // Whole microseconds: 1 * 1000000 + 5.
    EXPECT_EQ(packet->timestamp(), 1000005u);
    EXPECT_EQ(packet->header().seconds, 1);
    EXPECT_EQ(packet->header().microseconds, 5);
    EXPECT_EQ(packet->header().capturedLength, 5u);
    EXPECT_EQ(packet->header().originalLength, 900u);
    EXPECT_EQ(Bytes(packet->data(), packet->data() + packet->dataLength()), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(packet->interface(), "sensor-7");
    EXPECT_STREQ(packet->interfaceCString(), "sensor-7");
    EXPECT_EQ(packet->dlt(), 195);
    EXPECT_EQ(packet->arrivalTime(), arrival);

    // Without an arrival date the packet takes the current time.
    const auto before = PallexPacket::Clock::now() - std::chrono::milliseconds(50);
    // Null data goes with a captured length of 0, so there is nothing to copy.
    PallexPacket::Ptr now = PallexPacket::initWithHeader({2, 0, 0, 0}, nullptr, "", 1);
    EXPECT_GE(now->arrivalTime(), before);
    EXPECT_LE(now->arrivalTime(), PallexPacket::Clock::now() + std::chrono::milliseconds(50));
    EXPECT_EQ(now->timestamp(), 2000000u);
}

TEST_F(PallexPacketTest, SlicesOnlyWhenThePreferenceIsOnAndKeepsItsData) {
    const Bytes rt = typicalRadiotap(0);
    const Bytes frame = concat(rt, frame80211({2, 8, false, 1474}));
    RecordingDelegate delegate;

    // Going back to off shows that the preference is read afresh for later packets and not kept
    // from the first one.
    for (bool slicing : {false, true, false}) {
        Preferences::standard().setBool(PreferenceKey::EnableAdaptivePacketSlicing, slicing);
        PallexPacket::Ptr packet = packetFor(frame, 127);
        packet->setDelegate(&delegate);
        packet->main();
        EXPECT_EQ(packet->dataLength(), frame.size()) << "data is never shortened";
        // Stops the test here if nothing was delivered, since back() on an empty vector is
        // undefined.
        ASSERT_FALSE(delegate.capturedLengths.empty());
        // The delegate is shared by all passes, so back() is this pass's delivery. With slicing
        // on, the radiotap header and 26 bytes after it are reported.
        EXPECT_EQ(delegate.capturedLengths.back(), slicing ? rt.size() + 26 : frame.size());
    }

    // Other link types are left alone even with slicing on.
    Preferences::standard().setBool(PreferenceKey::EnableAdaptivePacketSlicing, true);
    // The same bytes as before, so only the link type can account for a different result.
    PallexPacket::Ptr zigbee = packetFor(frame, 195);
    zigbee->setDelegate(&delegate);
    zigbee->main();
    EXPECT_EQ(delegate.capturedLengths.back(), frame.size());
}

TEST_F(PallexPacketTest, CancelledPacketDoesNotReachItsDelegate) {
    RecordingDelegate delegate;
    PallexPacket::Ptr packet = packetFor({1, 2, 3}, 1);
    packet->setDelegate(&delegate);
    packet->cancel();
    // Called directly, without a queue that might skip cancelled work, so main() itself has to
    // honour the cancellation.
    packet->main();
    EXPECT_TRUE(delegate.capturedLengths.empty());
}

TEST_F(PallexPacketTest, DeletesThroughTheOperationBase) {
    // The queue owns packets as operations; releasing one there must free its single allocation.
    std::unique_ptr<Operation> operation = packetFor(Bytes(3000, 0xAB), 127);
    // Destroys the packet through a base pointer; 3000 bytes of payload make the allocation far
    // larger than the object alone.
    operation.reset();
    SUCCEED();
}

}  // namespace
}  // namespace pallex::test
