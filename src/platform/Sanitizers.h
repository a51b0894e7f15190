// Whether this build runs under AddressSanitizer, for the few places that must know (memory recycling that
// would hide a use after free, memory figures that its quarantine inflates). GCC defines
// __SANITIZE_ADDRESS__; clang answers through __has_feature. No threads involved.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PALLEX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PALLEX_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef PALLEX_ADDRESS_SANITIZER
#define PALLEX_ADDRESS_SANITIZER 0
#endif
