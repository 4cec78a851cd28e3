#pragma once
// Owners of libcurl's handles, so that every return path frees them.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace http {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// libcurl's global set-up is not thread-safe and curl_easy_init only does it lazily: every
// thread creates its handles through this, which sets the library up exactly once.
inline CurlEasy new_easy_handle() {
  static const CURLcode kSetUp = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kSetUp;  // a failed set-up shows as a null handle
  return CurlEasy(curl_easy_init());
}

// Adds a line to the list; false, with the list as it was, when memory runs out.
inline bool append(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();  // curl_slist_append returned the same list with the line added
  list.reset(grown);
  return true;
}

}  // namespace http
