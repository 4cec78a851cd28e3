/*
 * Hands out the unfinished last line when a stream ends and sorts single lines into event and data
 * fields.
 */
#include "pipeline/sse.h"

#include "common/utf8.h"

namespace sse {

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_);
  pending_.clear();
  return line;
}

// The returned value is a view into the caller's line and must not outlive it.
Field classify(std::string_view line) {
  line = trim_unicode(line);
  if (line.rfind("event:", 0) == 0) return {FieldKind::Event, trim_unicode(line.substr(6))};
  if (line.rfind("data:", 0) == 0) return {FieldKind::Data, trim_unicode(line.substr(5))};
  return {};
}

}  // namespace sse
