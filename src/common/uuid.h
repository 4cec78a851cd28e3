#pragma once
#include <string>

// A random UUID v4, hyphenated, lower case (36 characters), from the OS random source.
std::string uuid_v4();
