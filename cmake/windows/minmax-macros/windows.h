// windows.h as MSVC's defines it for C++ built without NOMINMAX: with the min
// and max macros, which MinGW-w64's leaves out of C++ (its C++ library defines
// NOMINMAX and undefines both). MSVC's standard library is written to survive
// the macros, GCC's is not, so every standard header is read first. On the
// include path only of the build that scripts/check-windows-macros makes.
#ifdef __cplusplus
#include <bits/stdc++.h>
#endif
#include_next <windows.h>

#ifndef max
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef min
#define min(a, b) (((a) < (b)) ? (a) : (b))
#endif
