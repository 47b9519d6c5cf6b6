#pragma once
// Functions our lwIP port provides to lwIP's C code (defined in port.cpp).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A uniformly random 32-bit value from libsodium.
uint32_t vornLwipRandom(void);

#ifdef __cplusplus
}
#endif
