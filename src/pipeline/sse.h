#pragma once
// Server-sent events, read incrementally: bytes go in as the network delivers them, complete
// lines come out at once, and each line is sorted into an "event:" or "data:" field or ignored.
#include <optional>
#include <string>
#include <string_view>

namespace sse {

// Splits a byte stream into lines: a line ends at "\n" and a "\r" right before it is dropped.
// Nothing is held back beyond the current unfinished line.
class LineSplitter {
 public:
  // Feeds the next bytes and calls on_line(std::string_view) for every line they complete.
  // When on_line returns false, the rest of the bytes are dropped and feed returns false.
  template <typename OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      auto newline = bytes.find('\n');
      if (newline == std::string_view::npos) {
        pending_.append(bytes);
        return true;
      }
      bool go_on;
      if (pending_.empty()) {
        go_on = on_line(strip_cr(bytes.substr(0, newline)));
      } else {
        pending_.append(bytes.substr(0, newline));
        std::string line = std::move(pending_);
        pending_.clear();
        go_on = on_line(strip_cr(line));
      }
      if (!go_on) return false;
      bytes.remove_prefix(newline + 1);
    }
    return true;
  }

  // At the end of the stream: the last line when it had no "\n" of its own.
  std::optional<std::string> finish();

 private:
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string pending_;
};

enum class FieldKind { Event, Data, Other };

struct Field {
  FieldKind kind = FieldKind::Other;
  std::string_view value;  // the field's value, trimmed; empty for Other
};

// Trims the line (Unicode white space) and sorts it. Comments (":..."), "id:", "retry:" and
// blank lines are Other. `line` must be valid UTF-8.
Field classify(std::string_view line);

}  // namespace sse
