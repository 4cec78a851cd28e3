// Usage: update_keygen <folder>. Makes the update test key pair once: the secret half in
// <folder>/update_test.key (for the test backend) and the public half as a header for the test build.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "update_signing.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  auto secret = folder / "update_test.key";
  auto key = update_signing::load(secret);
  if (!key) {
    key = update_signing::generate();
    if (!update_signing::save(*key, secret)) return 1;
  }
  std::ofstream header(folder / "update_test_key.h", std::ios::trunc);
  header << "#pragma once\n// Made by update_keygen; its secret half is update_test.key beside it.\n"
         << "inline constexpr const char* kTestUpdaterPublicKey = \"" << update_signing::public_key_text(*key) << "\";\n";
  return header ? 0 : 1;
}
