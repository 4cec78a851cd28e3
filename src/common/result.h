#pragma once
// The application's one way to say that a call may fail: its value, or the text that says why.
// It is the sandbox's result type with a text error, so a sandbox failure passes through the
// layers above unchanged. `[[nodiscard]]` comes with it: a failure cannot be dropped unread.
#include <string>

#include "skerrow/result.h"

template <class T = void>
using Result = skerrow::Result<T, std::string>;

using skerrow::fail;
