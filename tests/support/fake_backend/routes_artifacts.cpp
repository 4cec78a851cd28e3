/*
 * Serves compiled sample modules by content hash. A download request hashes the .wasm files in the
 * sample directory afresh until one matches, so a rebuilt sample is found under its new digest
 * without a restart. sample_digest() reads and hashes the same way, so its result can be used as
 * the address in the route.
 */
#include "routes_artifacts.h"

#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace fake {

namespace {

std::string read_all(const std::filesystem::path& path) {
  // Binary mode keeps the bytes, and so the digest, unchanged; a file that cannot be opened reads
  // as empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  // Two hex digits and the terminating NUL.
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

const RegisterRoutes registered(add_artifact_routes);

}  // namespace

std::filesystem::path sample_path(const std::string& name) {
  return std::filesystem::path(TOLVANE_WASM_SAMPLES) / (name + ".wasm");
}

std::string sample_digest(const std::string& name) { return sha256_hex(read_all(sample_path(name))); }

void add_artifact_routes(Backend& backend) {
  backend.server().Get(R"(/v1/artifacts/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string wanted = req.matches[1];
    std::error_code ec;
    // With ec, a missing directory gives an empty loop, and so the 404 below, instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_WASM_SAMPLES, ec)) {
      if (entry.path().extension() != ".wasm") continue;
      std::string bytes = read_all(entry.path());
      if (sha256_hex(bytes) == wanted) {
        res.set_content(bytes, "application/wasm");
        return;
      }
    }
    res.status = 404;
    res.set_content(R"({"message":"no such artifact"})", "application/json");
  });
}

}  // namespace fake
