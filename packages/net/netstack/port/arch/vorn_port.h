#pragma once
// Functions our lwIP port provides to lwIP's C code (defined in port.cpp).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A uniformly random 32-bit value from libsodium.
uint32_t vornLwipRandom(void);

// The receive path's counters (base/counters.hpp), bumped from lwIP's code
// (patches/lwip-tcp-receive-counters.patch).
void vornLwipCountMemFailed(void);
void vornLwipCountOutOfOrder(void);
void vornLwipCountOutOfOrderWalked(void);
void vornLwipCountOutsideWindow(void);
void vornLwipCountChainWalked(uint32_t buffers);
void vornLwipCountUnackedWalked(uint32_t segments);

#ifdef __cplusplus
}
#endif
