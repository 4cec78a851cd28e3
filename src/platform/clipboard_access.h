#pragma once
// Raw access to the system clipboard: its text, its image, a count of its owner changes and of the
// times an application took what this process put there; and the text of the PRIMARY selection.
// The GTK implementation (gtk_clipboard.*) goes into the application context at start-up; until
// then, and in unit tests that put nothing there, the clipboard is empty and never changes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time_source.h"

namespace platform {

// An image as tightly packed RGBA bytes, 4 per pixel, rows top to bottom.
struct RawImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RawImage&) const = default;
};

// What became of the content this process put on the clipboard, as far as a wait for it saw.
enum class Handoff {
  Taken,     // an application was given the content itself
  Replaced,  // the clipboard changed hands (first, or as well)
  NotTaken,  // neither, by the deadline
};

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual std::optional<std::string> read_text() = 0;
  // The PRIMARY selection's text: what is selected now in whichever application selected last.
  virtual std::optional<std::string> read_primary_text() = 0;
  virtual void write_text(const std::string& text) = 0;
  virtual std::optional<RawImage> read_image() = 0;
  virtual void write_image(const RawImage& image) = 0;
  // Empties the clipboard when this process owns it; another application's content stays.
  virtual void clear() = 0;
  // Grows by at least one whenever the clipboard gets a new owner, our own writes included; a
  // write has been counted by the time it returns.
  virtual std::uint64_t change_count() = 0;
  // Grows by one whenever another application is given the content this process owns on the
  // clipboard (its text or image, as a paste takes it). Asking which formats the clipboard offers,
  // which applications do first, is not taking it, nor are this process's own reads.
  virtual std::uint64_t taken_count() = 0;
  // Waits until the content is taken once more than `taken` counts, or the owner count passes
  // `owners`, or `clock` reaches `deadline`; woken by the event, not by polling. Call it off the
  // main thread: that thread serves the content.
  virtual Handoff wait_for_handoff(std::uint64_t owners, std::uint64_t taken, const TimeSource& clock,
                                   TimeSource::time_point deadline) = 0;
};

// A clipboard that holds nothing, ignores writes, never changes owner and is never taken from.
std::shared_ptr<ClipboardAccess> empty_clipboard();

}  // namespace platform
