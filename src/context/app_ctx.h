#pragma once
// The application context: built once at start-up, shared by every command and thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/locked.h"
#include "common/log.h"
#include "context/clipboard_snapshot.h"
#include "context/platform_services.h"
#include "context/settings.h"
#include "context/token_cache.h"
#include "platform/desktop.h"

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// How the program updates itself; the start-up layer's record.
struct SelfUpdateConfig;

inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline SharedCounter make_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// What the trigger read the selection from through the accessibility bus: the element and the
// range selected in it (UTF-16 units, never empty). A later click or a focus change can collapse
// that selection before the result comes back, so the paste-back works from this, not from
// whatever is selected by then.
struct CapturedRange {
  std::shared_ptr<const platform::Element> element;  // never null
  platform::TextRange range;
};

// Whether a result may go back into the application the trigger captured from.
enum class PasteBack {
  Allowed,
  // A terminal: what it shows cannot be replaced, and a paste is typed into the running program
  // (a newline in it runs a command).
  Terminal,
  // The copy failed while the application still showed a selection: pasting would overwrite it
  // with text the user never chose.
  SelectionNotCaptured,
};

// The share panel's link, put on the clipboard before the user confirmed the share, and what the
// clipboard held before it: a link revoked unconfirmed gives the clipboard back.
struct PrecopiedLink {
  std::string link;
  ClipboardSnapshot before;
};

struct AppCtx {
  std::string backend_url;  // API origin, no trailing slash
  std::string device_id;
  std::string api_key;
  std::filesystem::path settings_path;

  // The desktop, clipboard, keychain, browser and clock: inert until start-up puts the real ones
  // here; tests fake them.
  Platform os;
  // The session token once read; shared with the threads that read it after the command that
  // started them has returned.
  std::shared_ptr<TokenCache> token_cache = std::make_shared<TokenCache>();

  // Each flag is its own shared cell so a thread can be handed one flag alone.
  SharedFlag popover_open = make_flag();
  SharedFlag tap_active = make_flag();
  SharedFlag signing_in = make_flag();
  SharedFlag tester_mode = make_flag();
  SharedFlag update_installing = make_flag();
  SharedCounter run_generation = make_counter();

  Logger logger;

  Locked<std::int64_t> source_pid{0};
  // Written with `source_pid`; empty when the capture had only the copied text.
  Locked<std::optional<CapturedRange>> source_range;
  // Written with `source_pid`.
  Locked<PasteBack> source_paste_back{PasteBack::Allowed};
  Locked<Settings> settings;
  // Until the link is confirmed, revoked or replaced by the next share's.
  Locked<std::optional<PrecopiedLink>> precopied_link;
  // Set at start-up; unset, the updater is unavailable.
  Locked<std::shared_ptr<const SelfUpdateConfig>> self_update;
  // Identifier of the tray menu's update entry, once the menu has one.
  Locked<std::optional<std::string>> update_item;
  Locked<std::optional<std::string>> pending_update;
};
