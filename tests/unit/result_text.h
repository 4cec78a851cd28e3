#pragma once
// A result as one comparable text: "ok", or the error it carries, so a table of cases can hold the
// expected outcome as a plain string.
#include <string>

#include "common/result.h"

template <class T>
std::string result_text(const Result<T>& result) {
  return result ? std::string("ok") : result.error();
}
