#pragma once
// Compiler and platform glue for lwIP on Linux with glibc.
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>

#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_TIMEVAL_PRIVATE 0

// lwIP reports broken invariants through this; continuing would corrupt state.
#define LWIP_PLATFORM_ASSERT(message)                                                    \
  do {                                                                                   \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", message, __FILE__, __LINE__); \
    abort();                                                                             \
  } while (0)
#define LWIP_PLATFORM_DIAG(args) \
  do {                           \
    printf args;                 \
  } while (0)
