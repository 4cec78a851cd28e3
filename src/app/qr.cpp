#include "app/qr.h"

#include <qrencode.h>

#include <memory>

#include "app/command_bodies.h"

namespace {

// More characters than the largest symbol holds in any mode (numeric, level L): no need to
// hand the encoder a text it will refuse anyway.
constexpr std::size_t kBeyondAnySymbol = 7089;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<std::vector<std::vector<bool>>> qr_matrix(const std::string& text) {
  if (text.size() > kBeyondAnySymbol) return std::nullopt;
  std::unique_ptr<QRcode, QRcodeFree> code;
  if (text.find('\0') == std::string::npos) {
    // Version 0: the smallest that fits. QR_MODE_8 as the hint lets the library choose numeric,
    // alphanumeric or byte segments and keeps non-ASCII bytes as they are.
    code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    // The string interface stops at a NUL byte; whole byte-mode data keeps it.
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) return std::nullopt;
  const int side = code->width;
  std::vector<std::vector<bool>> rows(side, std::vector<bool>(side));
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) rows[y][x] = (code->data[y * side + x] & 1) != 0;
  return rows;
}

CommandResult cmd_qr_matrix(const std::string& text) {
  auto rows = qr_matrix(text);
  if (!rows) return answer(nullptr);
  return answer(*rows);
}
