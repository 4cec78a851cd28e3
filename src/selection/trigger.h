#pragma once
// The selection trigger: copies what is selected in the frontmost application, keeps the
// user's clipboard, and opens the popover with the capture payload ("tolvane-open").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "context/app_ctx.h"
#include "selection/clipboard.h"
#include "platform/desktop.h"
#include "shell/shell.h"

// Everything the payload is built from, gathered by the trigger.
struct CaptureFacts {
  std::string copied_text;  // the raw text read after the copy ("" when nothing was copied)
  ClipboardSnapshot before;  // the clipboard before the copy
  std::string device_id, backend_url, api_key, api_token;
  bool replaceable = false;
  std::optional<std::string> update_version;
  std::string theme, app_lang;
  nlohmann::json action_config;
  bool prefer_local = false;
  std::optional<platform::PixelRect> monitor;
  std::optional<platform::Point> cursor;
  std::optional<platform::PixelRect> selection;
};

// The 25 keys of "tolvane-open", in their order.
nlohmann::ordered_json build_capture_payload(const CaptureFacts& facts);

// Where the time of one capture went, in milliseconds on the steady clock.
struct CapturePhases {
  double target = 0;       // the focused application and element, and whether it is a terminal
  double snapshot = 0;     // reading the user's clipboard
  double modifiers = 0;    // waiting for the user's modifier keys to go up
  double copy = 0;         // from the copy keys to the clipboard's change
  double settle = 0;       // until the clipboard stays quiet
  double read = 0;         // reading the copied text (in a terminal: the PRIMARY selection)
  double replaceable = 0;  // whether the selection can be replaced
  double selection = 0;    // the selection's rectangle and range through the accessibility bus
  double restore = 0;      // putting the user's clipboard back
  double prepare = 0;      // settings, display, session token and the payload
  double page = 0;         // waiting for the popover page to listen (after a start)
  double show = 0;         // showing the popover
};

namespace hotkey {

// The phases of the newest capture that reached the popover, recorded before its payload goes out.
CapturePhases last_capture_phases();

// One trigger, on the calling thread (it blocks for up to about a second).
void on_trigger(shell::Shell& shell, AppCtx& ctx);

// on_trigger, unless the trigger arrived (at `arrived`) while another capture was in flight: a
// second double tap during a slow copy would otherwise capture from the popover itself. Ignored
// triggers are logged.
void trigger_unless_capturing(shell::Shell& shell, AppCtx& ctx,
                              std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

}  // namespace hotkey

// A manual trigger (tray, diagnostics, trigger_test): the same trigger as a double tap.
void run_trigger(shell::Shell& shell, AppCtx& ctx);
