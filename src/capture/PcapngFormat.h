// The pcapng block types and option codes the writers and the reader use (the numbers the pcapng file
// format assigns). Constants only: any thread.
#pragma once

#include <cstdint>

namespace pallex::pcapng {

inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;  // the same in both byte orders
inline constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
inline constexpr std::uint32_t kSimplePacketBlock = 3;
inline constexpr std::uint32_t kEnhancedPacketBlock = 6;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

inline constexpr std::uint16_t kOptionEnd = 0;
inline constexpr std::uint16_t kOptionShbHardware = 2;
inline constexpr std::uint16_t kOptionShbOs = 3;
inline constexpr std::uint16_t kOptionShbUserAppl = 4;
inline constexpr std::uint16_t kOptionIfName = 2;
inline constexpr std::uint16_t kOptionIfTsresol = 9;

}  // namespace pallex::pcapng
