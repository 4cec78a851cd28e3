/*
 * Carries out what a sandboxed module asks of the desktop, chiefly web requests. A fetch parses
 * the URL's authority, hands libcurl the pinned addresses as its name resolution, and checks each
 * connection against them again when the socket is opened; the libcurl callbacks collect the
 * answer in one shared Exchange. Module output gathers in a buffer under a mutex and is sent on in
 * batches of whole characters, and a fetch or delegation flushes it first. Nothing here sends
 * waiting output on a timer, so the end of a cast needs a last flush_output call.
 */
#include "pipeline/desktop_host.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pipeline/agents.h"
#include "pipeline/run_events.h"
#include "skerrow/debug_text.h"
#include "skerrow/duration.h"
#include "common/curl_handles.h"
#include "common/utf8.h"

namespace runtime {

namespace {

using skerrow::fail;
using skerrow::FetchRequest;
using skerrow::FetchResponse;
using skerrow::IpAddr;

// Covers the whole transfer, connecting included. The type is long because curl_easy_setopt is
// variadic and reads exactly that type for this option.
constexpr long kFetchTimeoutMs = 30'000;
// Output batches toward the page: about one frame apart, or a KiB, whichever comes first.
constexpr auto kEmitInterval = std::chrono::milliseconds(16);
constexpr std::size_t kEmitBatchBytes = 1024;

FetchFailure bad_request(std::string text) { return {FetchFailure::BadRequest{std::move(text)}}; }
FetchFailure network(std::string text) { return {FetchFailure::Network{std::move(text)}}; }

// An HTTP method token: one or more of the token characters.
bool is_method_token(const std::string& method) {
  // Without this an empty method would pass, since the loop below has nothing to reject.
  if (method.empty()) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (unsigned char c : method) {
    if (std::isalnum(c)) continue;
    // strchr also finds the terminating zero of its string, so a zero byte in the method would
    // count as a token character without the second test.
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// Accepts tab and the bytes 32 to 126, so control characters and anything outside ASCII fail. An
// empty value passes.
bool plain_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// The client's failure text without the request URL, which may carry a substituted secret.
std::string client_text(CURLcode code, const char* detail, const std::string& url) {
  // The error buffer is often more specific than the code, but libcurl may leave it empty; then
  // the generic text for the code is used.
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  // Removes every occurrence, not just the first. The test for an empty URL is needed because an
  // empty needle is found at 0 each time and erases nothing, which would loop forever.
  for (std::size_t at; !url.empty() && (at = text.find(url)) != std::string::npos;) text.erase(at, url.size());
  return text;
}

// What the libcurl callbacks share for one request. They get it as a raw pointer, so it has to
// stay in place until curl_easy_perform returns.
struct Exchange {
  std::uint64_t limit = 0;
  bool too_large = false;
  std::string body;
  skerrow::Pairs headers;
  std::vector<IpAddr> pinned;
  std::uint16_t port = 0;
};

// Appends first and compares afterwards, so a body of exactly `limit` bytes is accepted and one
// byte more ends the transfer. The body can overshoot by the last chunk, but host_fetch then
// discards it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex.body.append(data, n);
  if (ex.body.size() > ex.limit) {
    // Aborting makes libcurl report a plain write error; this flag lets host_fetch tell an
    // oversized body from a network failure.
    ex.too_large = true;
    return 0;  // stops the transfer
  }
  return n;
}

// libcurl calls this once per header line, status line and closing blank line included. Returning
// anything but the full size would abort the transfer, so lines that are skipped still return n.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex.headers.clear();  // a new response (after an interim one) starts its own header list
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Names are lowercased, values keep their case: "Content-Type: Text/HTML" becomes the pair
  // "content-type", "Text/HTML".
  std::string name = skerrow::ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // A header whose value has other bytes is left out of the response; the request itself goes on.
  if (plain_header_value(value)) ex.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// The last guard of the pinning: whatever the client resolved, it may open a connection only to
// a pinned address on the request's port.
curl_socket_t open_pinned(void* user, curlsocktype, curl_sockaddr* addr) {
  auto& ex = *static_cast<Exchange*>(user);
  // Stays empty for any other address family or a truncated address, which then matches no pin.
  std::optional<IpAddr> ip;
  std::uint16_t port = 0;
  if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    IpAddr a;
    // The address bytes are copied in network order as they stand; only the port needs converting
    // before it is compared.
    std::memcpy(a.octets.data(), &in->sin_addr, 4);
    ip = a;
    port = ntohs(in->sin_port);
  } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    IpAddr a;
    a.family = IpAddr::Family::V6;
    std::memcpy(a.octets.data(), &in6->sin6_addr, 16);
    ip = a;
    port = ntohs(in6->sin6_port);
  }
  bool allowed = false;
  for (const auto& p : ex.pinned) allowed = allowed || (ip && *ip == p && port == ex.port);
  // libcurl takes this as a failed connection attempt, so the module sees a network failure and no
  // socket is ever created.
  if (!allowed) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// The host and port of an http(s) URL, or the reason it is refused.
struct Authority {
  std::string host;
  std::uint16_t port = 0;
};
skerrow::Result<Authority, FetchFailure> parse_authority(const std::string& url) {
  std::uint16_t port;
  std::string_view rest(url);
  if (rest.starts_with("https://")) {
    port = 443;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    port = 80;
    rest.remove_prefix(7);
  } else {
    return fail(bad_request("only http(s) URLs"));
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Refusing brackets also rules out IPv6 literals, so the search for the last colon below cannot
  // cut one in half.
  if (authority.find_first_of("@[]") != std::string_view::npos) return fail(bad_request("URL authority not allowed"));
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto parsed = skerrow::parse_port_text(authority.substr(colon + 1));
    if (!parsed) return fail(bad_request("bad port"));
    port = *parsed;
    host = authority.substr(0, colon);
  }
  if (host.empty()) return fail(bad_request("no host in URL"));
  return Authority{skerrow::ascii_lower(host), port};
}

// Builds the form CURLOPT_RESOLVE expects, host:port:address,address, with IPv6 addresses in
// brackets. Two pins A (IPv4) and B (IPv6) for example.com on 443 give "example.com:443:A,[B]".
// Host and port must be those of the URL, or libcurl would ignore the entry and look the name up
// itself.
std::string resolve_entry(const Authority& a, const std::vector<IpAddr>& pinned) {
  std::string entry = a.host + ":" + std::to_string(a.port) + ":";
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    if (i) entry += ",";
    const std::string ip = pinned[i].to_string();
    entry += pinned[i].family == IpAddr::Family::V6 ? "[" + ip + "]" : ip;
  }
  return entry;
}

// SipHash-1-3 of the empty message: a fast 64-bit mix of the key, not meant to be strong.
std::uint64_t siphash13_empty(std::uint64_t k0, std::uint64_t k1) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // The final block carries the message length in its top byte, so for an empty message it is 0
  // and both XORs with it change nothing. One round absorbs the block and three finish the hash.
  const std::uint64_t last = 0;  // length 0, no tail bytes
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Each thread draws its key once, on its first call, and then adds one to k0 per seed, so
// successive calls on a thread hash under different keys without asking the system again. If
// getrandom does not fill all 16 bytes, the key comes from the steady clock and a stack address
// instead.
std::uint64_t next_seed() {
  struct Key {
    std::uint64_t k0 = 0, k1 = 0;
    Key() {
      std::array<std::uint64_t, 2> k{};
      if (getrandom(k.data(), sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
        k[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k[1] = reinterpret_cast<std::uintptr_t>(&k);
      }
      k0 = k[0];
      k1 = k[1];
    }
  };
  thread_local Key key;
  return siphash13_empty(key.k0++, key.k1);
}

}  // namespace

std::string FetchFailure::debug_text() const {
  if (auto* f = std::get_if<BadRequest>(&kind)) return "BadRequest(" + skerrow::quoted(f->text) + ")";
  if (auto* f = std::get_if<Network>(&kind)) return "Network(" + skerrow::quoted(f->text) + ")";
  // std::get throws when the variant holds something else, so a new alternative needs its own
  // branch above this line.
  return "TooLarge(" + std::to_string(std::get<TooLarge>(kind).limit) + ")";
}

skerrow::Result<FetchResponse, FetchFailure> host_fetch(const FetchRequest& request, std::uint64_t limit,
                                                        const std::vector<IpAddr>& pinned) {
  auto authority = parse_authority(request.url);
  if (!authority) return fail(std::move(authority).error());
  // Without a pin there would be no resolve entry to use and open_pinned would refuse every
  // connection, so the request ends here with a clearer text.
  if (pinned.empty()) return fail(network(authority->host + ": no pinned address"));

  http::CurlEasy curl = http::new_easy_handle();
  if (!curl) return fail(network("the HTTP client could not be created"));
  Exchange ex;
  ex.limit = limit;
  ex.pinned = pinned;
  ex.port = authority->port;
  char errbuf[CURL_ERROR_SIZE] = {0};
  http::CurlList resolve;
  if (!http::append(resolve, resolve_entry(*authority, pinned))) return fail(network("out of memory"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  // A redirect may name another host, which these pins do not cover, so the 3xx response goes back
  // to the module as it is.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  // A proxy from the environment would carry the request past the pinned addresses.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_pinned);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  if (!is_method_token(request.method)) return fail(bad_request("bad method " + request.method));
  if (CURLcode rc = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()); rc != CURLE_OK)
    return fail(network(client_text(rc, errbuf, request.url)));
  // NOBODY makes libcurl finish a HEAD without waiting for a body. A GET without a body is
  // libcurl's default; a GET with one has to be named, because setting POSTFIELDS would otherwise
  // turn it into a POST.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" || !request.body.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    // The explicit size lets the body hold zero bytes. POSTFIELDS does not copy, so request.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  http::CurlList headers;
  // Without this the client would add headers the module did not ask for to a body it sends.
  if (!request.body.empty() && !http::append(headers, "Expect:")) return fail(network("out of memory"));
  // "name;" is libcurl's notation for a header with an empty value; "name:" would remove the
  // header instead of sending it.
  for (const auto& [name, value] : request.headers)
    if (!http::append(headers, value.empty() ? name + ";" : name + ": " + value)) return fail(network("out of memory"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // Comes before the test of rc, since the abort in on_body also makes rc an error and would be
  // reported as a network failure.
  if (ex.too_large) return fail(FetchFailure{FetchFailure::TooLarge{limit}});
  if (rc != CURLE_OK) return fail(network(client_text(rc, errbuf, request.url)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return FetchResponse{static_cast<std::uint16_t>(status), std::move(ex.headers),
                       skerrow::Bytes(ex.body.begin(), ex.body.end()), std::nullopt};
}

// Only network failures get the "offline: " prefix, as in "offline: example.com: no pinned
// address"; a refused URL or an oversized body is returned as its debug text.
skerrow::HostResult<FetchResponse> DesktopHost::fetch(FetchRequest req, const std::vector<IpAddr>& pinned) {
  flush_output();  // what the module emitted so far shows while the request is under way
  auto answer = host_fetch(req, max_response_bytes_, pinned);
  if (answer) return std::move(answer).value();
  const FetchFailure& f = answer.error();
  if (auto* n = std::get_if<FetchFailure::Network>(&f.kind)) return fail("offline: " + n->text);
  return fail(f.debug_text());
}

// A request without an intent runs with no tier and low effort. The two failures about the agent
// itself come back as a fixed prefix and the agent's name, the others as their message.
skerrow::HostResult<skerrow::Delegation> DesktopHost::delegate(const skerrow::DelegateRequest& req) {
  flush_output();
  std::optional<skerrow::Tier> tier;
  skerrow::Effort effort = skerrow::Effort::Low;
  if (req.intent) {
    tier = req.intent->tier;
    effort = req.intent->effort;
  }
  auto reply = agents::delegate(req.agent, req.prompt, tier, effort, agents::kDelegateBudget, *clock_);
  if (reply) return skerrow::Delegation{std::move(reply->text), std::nullopt, std::move(reply->served_by)};
  const auto& kind = reply.error().kind;
  if (auto* f = std::get_if<agents::DelegateFail::NotAllowlisted>(&kind)) return fail("agent-unsupported:" + f->agent);
  if (auto* f = std::get_if<agents::DelegateFail::NotInstalled>(&kind)) return fail("agent-missing:" + f->agent);
  return fail(reply.error().message());
}

skerrow::HostResult<skerrow::InvokeResponse> DesktopHost::invoke(const skerrow::InvokeRequest&) {
  return fail(std::string("composition runs on the server venue"));
}

skerrow::HostResult<std::unique_ptr<skerrow::LlmStream>> DesktopHost::llm_open(skerrow::LlmRequest) {
  return fail(std::string("this skerrow has no model access"));
}

// A character split across two emits stays whole this way: its first bytes remain in the buffer
// until the rest is appended behind them.
std::string DesktopHost::take_whole_characters() {
  const std::size_t valid = utf8_valid_prefix(emit_buffer_);
  std::string text = emit_buffer_.substr(0, valid);
  emit_buffer_.erase(0, valid);
  return text;
}

void DesktopHost::emit(std::span<const std::uint8_t> bytes) {
  // Without a run id nothing is streamed, and the buffer stays empty.
  if (!run_id_) return;
  std::string text;
  {
    std::lock_guard lock(emit_mu_);
    emit_buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto now = clock_->now();
    // With 200 bytes waiting 5 ms after the last batch the output is held; at 1024 bytes, or once
    // 16 ms have passed, it goes. The first output goes at once because last_sent_ is still empty.
    if (emit_buffer_.size() < kEmitBatchBytes && last_sent_ && now - *last_sent_ < kEmitInterval) return;
    text = take_whole_characters();
    // Leaves last_sent_ alone, so the missing bytes of a split character do not have to wait for
    // another interval.
    if (text.empty()) return;
    last_sent_ = now;
  }
  emit_token(shell_, *run_id_, text);
}

// Ignores size and interval, but does set last_sent_, so the next emit counts its 16 ms from here.
void DesktopHost::flush_output() {
  if (!run_id_) return;
  std::string text;
  {
    std::lock_guard lock(emit_mu_);
    text = take_whole_characters();
    if (text.empty()) return;
    last_sent_ = clock_->now();
  }
  emit_token(shell_, *run_id_, text);
}

void DesktopHost::log(const skerrow::LogRecord&) {}

skerrow::HostResult<skerrow::Seed> DesktopHost::seed() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below.
  if (since.count() < 0)
    return fail("clock before unix epoch: " +
                skerrow::format_duration(skerrow::Duration::from_chrono(-std::chrono::duration_cast<std::chrono::nanoseconds>(since))) +
                " before the epoch");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return skerrow::Seed{static_cast<std::uint64_t>(ms), next_seed()};
}

}  // namespace runtime
