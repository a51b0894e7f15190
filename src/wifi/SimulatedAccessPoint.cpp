// The default neighbourhood of the simulated radio. Pure: any thread.
#include "wifi/SimulatedAccessPoint.h"

namespace pallex {

std::vector<SimulatedAccessPoint> defaultSimulatedAccessPoints() {
    // Locally administered addresses (0x02 in the first byte): they can belong to no real device.
    return {
        {QStringLiteral("Office 5G"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x01},
         {36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz},
         100,
         40.0,
         1400,
         -52},
        {QStringLiteral("Neighbour 5G"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x02},
         {36, WiFiBand::Band5GHz, WiFiWidth::Width40MHz},
         100,
         5.0,
         600,
         -78},
        {QStringLiteral("Office"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x03},
         {6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz},
         100,
         20.0,
         1200,
         -47},
        {QStringLiteral("Guest"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x04},
         {1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz},
         100,
         5.0,
         400,
         -66},
        {QStringLiteral("Warehouse"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x05},
         {149, WiFiBand::Band5GHz, WiFiWidth::Width80MHz},
         100,
         10.0,
         1400,
         -71},
        {QStringLiteral("Lab 6E"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x06},
         {37, WiFiBand::Band6GHz, WiFiWidth::Width160MHz},
         100,
         30.0,
         1400,
         -60},
    };
}

}  // namespace pallex
