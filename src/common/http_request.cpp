/*
 * Runs one blocking HTTP exchange per call of perform, on the calling thread. perform sets up a
 * fresh curl handle and a Transfer on its stack; during curl_easy_perform, curl hands body pieces
 * to on_body, which passes them to the caller's reader. The Transfer carries a refusal back, so
 * perform can tell a requested stop from a failed transfer.
 */
#include "common/http_request.h"

#include <curl/curl.h>

#include <memory>

#include "common/curl_handles.h"

namespace http {

namespace {

struct Transfer {
  CURL* handle;
  const BodyReader* read;
  const Request* request;
  bool stopped = false;
  bool began = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // on_length is asked at most once, before the first piece reaches the reader. The length stays
  // negative when the reply announces none, and the question is then skipped.
  if (!t->began) {
    t->began = true;
    curl_off_t length = -1;
    if (t->request->on_length && curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0 && !t->request->on_length(status, static_cast<std::uint64_t>(length))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (!(*t->read)(status, std::string_view(data, n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

Outcome perform(const Request& request, const BodyReader& read) {
  Outcome out;
  CurlEasy handle = new_easy_handle();
  if (!handle) {
    out.error = "could not create an HTTP client";
    return out;
  }
  CURL* h = handle.get();
  CurlList headers;
  std::vector<std::string> lines = request.headers;
  bool sends_body = request.method == "POST" || request.method == "PUT";
  // curl would hold a large body back waiting for "100 Continue"; send it at once instead.
  if (sends_body) lines.push_back("Expect:");
  for (const auto& line : lines) {
    if (!append(headers, line)) {
      out.error = "could not build the request headers";
      return out;
    }
  }
  char error_text[CURL_ERROR_SIZE] = {0};
  Transfer transfer{h, &read, &request};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time limits must not use signals in a threaded program
  // Zero, the default in Request, means no time limit to curl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (sends_body) {
    // POSTFIELDS makes curl send a POST; this replaces only the method word, so a PUT takes the
    // same body path.
    if (request.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    // curl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  CURLcode code = curl_easy_perform(h);
  // Read before the result is judged, so a transfer that broke off midway still reports its
  // status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // Checked before the code, because a stop by the reader also makes curl_easy_perform return an
  // error.
  if (transfer.stopped) {
    out.sent = true;
    out.stopped = true;
    return out;
  }
  if (code != CURLE_OK) {
    out.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return out;
  }
  out.sent = true;
  return out;
}

}  // namespace http
