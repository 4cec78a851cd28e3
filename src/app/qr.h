#pragma once
// QR codes for the wallet panel: the module matrix of a text, encoded at level M.
#include <optional>
#include <string>
#include <vector>

// Rows from the top, modules from the left, true for dark; no quiet zone. The encoder picks
// the segment modes and the smallest version that holds the text. Empty when it fits in none.
std::optional<std::vector<std::vector<bool>>> qr_matrix(const std::string& text);
