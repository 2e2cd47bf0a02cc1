// Stands in for cpprestsdk's precompiled header, which pulls in the whole HTTP
// stack: only what the four sources of the subset need.
#pragma once

#include <windows.h>
// asyncrt_utils.cpp maps WinHTTP's error codes to portable conditions.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cpprest/asyncrt_utils.h"
#include "cpprest/details/basic_types.h"
#include "cpprest/details/cpprest_compat.h"
#include "cpprest/json.h"
