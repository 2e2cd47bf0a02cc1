// Force-included before every cpprestsdk source and every user of its headers
// on MinGW: the MSVC built-ins that cpprestsdk's Windows code path takes for
// granted there.
#pragma once

// pplxtasks.h and SafeInt3.hpp use MSVC intrinsics; GCC's <intrin.h> has them
// once it comes before any of their uses.
#include <intrin.h>

#include <assert.h>

// MSVC's debug assertion, which MinGW's <crtdbg.h> leaves undefined.
#ifndef _ASSERTE
#define _ASSERTE(expr) assert(expr)
#endif

// Where a task was created, for cpprestsdk's diagnostics.
#define _ReturnAddress() __builtin_return_address(0)

// An optimiser hint; the same as on cpprestsdk's non-Windows path.
#define __assume(expr)                    \
  do {                                    \
    if (!(expr)) __builtin_unreachable(); \
  } while (false)
