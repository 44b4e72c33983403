// The libusb backend's pure parts: location ids from bus and port path, and libusb errors as
// the IOKit results the token driver tells apart.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/usb/LibusbSupport.h"

namespace {

using namespace hmplat;

struct LocationCase {
    uint8_t bus;
    std::vector<uint8_t> ports;
    uint32_t expected;
};

TEST(LibusbLocation, BusInTheTopByteThenOneNibblePerPort) {
    const LocationCase cases[] = {
        {1, {}, 0x01000000},
        {1, {1}, 0x01100000},
        {3, {2, 4}, 0x03240000},
        {0x14, {2, 1, 15}, 0x1421f000},
        {2, {1, 2, 3, 4, 5, 6}, 0x02123456},
    };
    for (const LocationCase& c : cases) {
        EXPECT_EQ(LocationIdOf(c.bus, c.ports.data(), static_cast<int>(c.ports.size())),
                  c.expected);
    }
}

// Paths that do not fit the nibbles (a port above 15, more than six hubs) still give one
// stable id per port path, on their bus, and unlike each other.
TEST(LibusbLocation, PathsBeyondTheNibblesHashStablyPerPath) {
    const std::vector<std::vector<uint8_t>> paths = {
        {16}, {17}, {1, 16}, {16, 1}, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 8}};
    std::set<uint32_t> ids;
    for (const auto& p : paths) {
        uint32_t id = LocationIdOf(5, p.data(), static_cast<int>(p.size()));
        EXPECT_EQ(id >> 24, 5u);
        EXPECT_EQ(id, LocationIdOf(5, p.data(), static_cast<int>(p.size())));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), paths.size());
}

TEST(LibusbErrors, MapToTheResultsTheDriverHandles) {
    const struct {
        int error;
        IOReturn expected;
    } cases[] = {
        {LIBUSB_SUCCESS, kIOReturnSuccess},
        {LIBUSB_ERROR_TIMEOUT, kIOUSBTransactionTimeout},
        {LIBUSB_ERROR_PIPE, kIOUSBPipeStalled},
        {LIBUSB_ERROR_INTERRUPTED, kIOReturnAborted},
        {LIBUSB_ERROR_BUSY, kIOReturnExclusiveAccess},
        {LIBUSB_ERROR_NO_DEVICE, kIOReturnNoDevice},
        {LIBUSB_ERROR_OVERFLOW, kIOReturnOverrun},
        {LIBUSB_ERROR_ACCESS, kIOReturnNotPrivileged},
        {LIBUSB_ERROR_IO, kIOReturnNotResponding},
        {LIBUSB_ERROR_OTHER, kIOReturnNotResponding},
    };
    for (const auto& c : cases) EXPECT_EQ(IOReturnFromLibusb(c.error), c.expected) << c.error;
}

}  // namespace
