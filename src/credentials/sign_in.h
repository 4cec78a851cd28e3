#pragma once
// Browser sign-in: the backend runs the identity provider's flow in the user's browser and hands
// the session token back through a one-shot HTTP listener on 127.0.0.1, guarded by a random
// state value.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/result.h"
#include "context/app_ctx.h"

inline constexpr std::chrono::seconds kSignInDeadline{120};

// Runs one sign-in: listener, state, browser (the context's opener), wait for the callback, token
// stored in the context's cache and sealed file. Blocks for up to kSignInDeadline on the
// context's clock after the browser was asked to open. The token, or the message the page
// receives.
Result<std::string> do_sign_in(const std::string& provider, AppCtx& ctx);

// Decodes one query value: "%XY" with two hex digits becomes that byte, everything else (a "+"
// or a stray "%" included) stays; the bytes are then read as UTF-8 with U+FFFD for bad sequences.
std::string percent_decode(std::string_view text);

// The "token" and "state" values of a callback target (keys compared exactly, last one wins).
struct CallbackValues {
  std::optional<std::string> token;
  std::optional<std::string> state;
};
CallbackValues parse_callback(std::string_view target);
