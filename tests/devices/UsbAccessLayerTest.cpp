// The USB access layer (manager, device, interface, pipes) over the simulated bus, which fails the way libusb
// does, and the libusb transport itself on this machine's (possibly empty) bus.
#include <gtest/gtest.h>

#include <libusb.h>

#include <array>
#include <thread>

#include "devices/usb/LibusbTransport.h"
#include "devices/usb/UsbDevice.h"
#include "devices/usb/UsbDeviceInterface.h"
#include "devices/usb/UsbDeviceManager.h"
#include "devices/usb/UsbDevicePipe.h"
#include "peers/SimulatedCC25xx.h"

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// Two answers have to stay apart here: no value means the manager is not open, while an empty list
// means it is open and nothing matches. A caller that treats both alike could not tell a failed
// start from a missing dongle.
TEST(UsbDeviceManager, ListsOnlyWhenOpenAndOnlyMatchingIds) {
    SimulatedUsbBus bus;
    bus.plug(std::make_shared<SimulatedCC2531>(QStringLiteral("1-1")));
    bus.plug(std::make_shared<SimulatedCC2531>(QStringLiteral("1-2.3")));
    bus.plug(std::make_shared<SimulatedCC2540>(QStringLiteral("2-1")));
    // Kept in a local declared before the manager, so it is destroyed after it.
    const auto transport = bus.transport();
    UsbDeviceManager manager(*transport);
    EXPECT_FALSE(manager.deviceListWithVendorId(0x0451, 0x16AE).has_value());
    ASSERT_TRUE(manager.open());
    const auto none = manager.deviceListWithVendorId(0x1234, 0x5678);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    const auto found = manager.deviceListWithVendorId(0x0451, 0x16AE);
    ASSERT_TRUE(found.has_value());
    // Three dongles are plugged and two carry this id pair, so the one on 2-1 has been filtered
    // out. The fatal check also guards the indexing below.
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0]->path(), "1-1");
    EXPECT_EQ((*found)[1]->path(), "1-2.3");
    EXPECT_TRUE(manager.close());

    SimulatedUsbBus broken;
    // Set before the transport is made, so that the manager's open() meets the error.
    broken.setInitError(LIBUSB_ERROR_OTHER);
    const auto brokenTransport = broken.transport();
    UsbDeviceManager refused(*brokenTransport);
    EXPECT_FALSE(refused.open());
}

// One device object goes through its whole life: queries while closed, a refused open, a
// successful retry and a close. The refusal must leave it reusable.
TEST(UsbDevice, ClosedDeviceAnswersEmptyAndOpenFailureKeepsTheCode) {
    SimulatedUsbBus bus;
    auto dongle = std::make_shared<SimulatedCC2531>();
    bus.plug(dongle);
    const auto transport = bus.transport();
    UsbDevice device(*transport, dongle->entry());
    EXPECT_EQ(device.numberOfConfigurations(), 0);
    EXPECT_EQ(device.getConfiguration(), 0);
    EXPECT_FALSE(device.setConfiguration(1));
    EXPECT_FALSE(device.interfaceList().has_value());
    EXPECT_TRUE(device.close()) << "closing a device never opened";

    dongle->setRefuseOpen(LIBUSB_ERROR_ACCESS);
    EXPECT_FALSE(device.open());
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.lastError(), LIBUSB_ERROR_ACCESS);
    dongle->setRefuseOpen(0);
    ASSERT_TRUE(device.open());
    // A count of exactly 1 also shows that the refused attempt left no handle behind.
    EXPECT_EQ(dongle->openHandles(), 1);
    EXPECT_EQ(device.getConfiguration(), 1);
    EXPECT_TRUE(device.setConfiguration(1));
    device.close();
    EXPECT_EQ(dongle->openHandles(), 0);
}

TEST(UsbDeviceInterface, PipesAndTheirRules) {
    SimulatedUsbBus bus;
    auto dongle = std::make_shared<SimulatedCC2531>();
    bus.plug(dongle);
    const auto transport = bus.transport();
    UsbDevice device(*transport, dongle->entry());
    ASSERT_TRUE(device.open());
    auto interfaces = device.interfaceList();
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), 1u);
    // This reference points into the list held by interfaces, so it is valid only until the reset
    // near the end of the test.
    UsbDeviceInterface& interface = *interfaces->front();
    EXPECT_FALSE(interface.pipeList().has_value()) << "not open yet";
    EXPECT_TRUE(dongle->kernelDriverAttached());
    ASSERT_TRUE(interface.open());
    EXPECT_FALSE(dongle->kernelDriverAttached()) << "the kernel driver is detached for the claim";

    auto pipes = interface.pipeList();
    ASSERT_TRUE(pipes.has_value());
    ASSERT_EQ(pipes->size(), 3u) << "two endpoints and the control pipe";
    // The order is fixed: the control pipe comes first, then the two endpoints.
    UsbDevicePipe& control = (*pipes)[0];
    UsbDevicePipe& bulkIn = (*pipes)[1];
    UsbDevicePipe& bulkOut = (*pipes)[2];
    EXPECT_EQ(control.type(), UsbPipeTypeControl);
    EXPECT_EQ(control.direction(), UsbPipeDirectionNone);
    EXPECT_EQ(bulkIn.type(), UsbPipeTypeBulk);
    EXPECT_EQ(bulkIn.direction(), UsbPipeDirectionIn);
    EXPECT_EQ(bulkIn.maxPacketSize(), 64);
    EXPECT_EQ(bulkOut.direction(), UsbPipeDirectionOut);

    // Eight bytes is the limit for each read below, which makes the 12-byte transfer too long.
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(control.read(buffer, 10ms).count, -1) << "the control pipe is not read";
    EXPECT_EQ(bulkOut.read(buffer, 10ms).count, -1);
    EXPECT_EQ(bulkIn.write(buffer, 10ms), -1);
    UsbDeviceRequest query{0xC0, 0xC0, 0, 0, 8, buffer.data(), 0};
    EXPECT_FALSE(bulkIn.controlRequest(query)) << "requests go on the control pipe only";
    // This must run before the first accepted request, because it relies on the dongle's log still
    // being empty.
    EXPECT_TRUE(dongle->controls().empty()) << "a wrong pipe never reaches the device";
    ASSERT_TRUE(control.controlRequest(query));
    EXPECT_EQ(query.transferred, 8u);
    EXPECT_EQ(dongle->controls().back().timeout, 1000ms);
    UsbDeviceRequest unknown{0x40, 0x77, 0, 0, 0, nullptr, 0};
    EXPECT_FALSE(control.controlRequest(unknown));
    EXPECT_EQ(control.lastError(), LIBUSB_ERROR_PIPE);

    // Reads: a time-out with nothing, a transfer, one cut by a time-out, one too long, a stall, an unplug.
    const UsbPipeRead idle = bulkIn.read(buffer, 20ms);
    EXPECT_EQ(idle.status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(idle.count, 0);
    // The reads below take these in the order queued: 3 bytes, then 2 with a time-out, then 12.
    dongle->queueIn({1, 2, 3});
    dongle->queueIn({4, 5}, LIBUSB_ERROR_TIMEOUT);
    dongle->queueIn(std::vector<std::uint8_t>(12, 9));
    const UsbPipeRead whole = bulkIn.read(buffer, 20ms);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.count, 3);
    const UsbPipeRead partial = bulkIn.read(buffer, 20ms);
    // A time-out can still carry data: the status is an error, yet 2 bytes arrived. Callers have
    // to look at count as well as status, or they lose those bytes.
    EXPECT_EQ(partial.status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(partial.count, 2);
    EXPECT_EQ(bulkIn.read(buffer, 20ms).status, LIBUSB_ERROR_OVERFLOW);
    dongle->stallIn();
    EXPECT_EQ(bulkIn.read(buffer, 20ms).status, LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(bulkIn.clear());
    EXPECT_FALSE(control.clear());
    // The unplug comes about 50 ms into a read allowed 2000 ms, so the read ends through the
    // unplug and not through its own time-out.
    std::thread unplug([&] {
        std::this_thread::sleep_for(50ms);
        dongle->unplug();
    });
    // Not a fatal check: returning here would destroy a thread not yet joined, which terminates
    // the program.
    EXPECT_EQ(bulkIn.read(buffer, 2000ms).status, LIBUSB_ERROR_NO_DEVICE) << "an unplug ends a read in progress";
    unplug.join();

    EXPECT_TRUE(interface.close());
    EXPECT_FALSE(control.controlRequest(query)) << "pipes of a closed interface do nothing";
    // The interfaces are released before the device closes. The pipes list is a separate local and
    // lives on, but the interface reference is dead from here.
    interfaces.reset();
    device.close();
    EXPECT_FALSE(dongle->closedDuringTransfer());
}

TEST(LibusbTransport, StartsAndListsThisMachinesBus) {
    LibusbTransport transport;
    ASSERT_EQ(transport.status(), 0) << libusb_error_name(transport.status());
    std::vector<UsbDeviceEntry> entries;
    EXPECT_EQ(transport.devices(entries), 0);
    UsbDeviceManager manager(transport);
    ASSERT_TRUE(manager.open());
    const auto dongles = manager.deviceListWithVendorId(0x0451, 0x16AE);
    // Only the presence of a list is checked, since a real dongle may or may not be plugged in.
    ASSERT_TRUE(dongles.has_value());
    // Starts at 0, so the code checked below must have been written by open().
    int error = 0;
    EXPECT_EQ(transport.open({QStringLiteral("9-9.9"), 0x0451, 0x16AE}, error), nullptr);
    EXPECT_EQ(error, LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace
}  // namespace pallex::test
