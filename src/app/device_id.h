#pragma once
// This installation's device identifier, kept in the file "device_id" of the data directory.
#include <filesystem>
#include <string>

// Reads dir/device_id (surrounding white space trimmed); when it is missing, unreadable or
// blank, writes a new random UUID there. A failed write still gives the new id for this run.
std::string load_or_create_device_id(const std::filesystem::path& dir);
