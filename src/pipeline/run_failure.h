#pragma once
// Why a pipeline run stopped, in the kinds the popover knows how to recover from.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "skerrow/error.h"
#include "skerrow/result.h"

namespace runtime {

struct RunFailure {
  struct OutOfPixie {
    std::optional<std::uint64_t> needed;
    std::optional<std::uint64_t> available;
    std::string message;
  };
  struct HostDenied {
    std::string host;
  };
  struct SecretMissing {
    std::string host;
    std::string name;
  };
  struct VendorSuspended {
    std::string message;
  };
  struct Unauthorized {};
  struct ActionGone {};
  struct AgentUnavailable {
    std::string agent;
    bool supported = false;  // supported but not installed, or not supported at all
  };
  struct Incomplete {
    std::optional<std::string> code;
  };
  struct Offline {
    std::string message;
  };
  struct Other {
    std::string message;
  };

  using Kind = std::variant<OutOfPixie, HostDenied, SecretMissing, VendorSuspended, Unauthorized, ActionGone,
                            AgentUnavailable, Incomplete, Offline, Other>;
  Kind kind;

  template <typename K>
    requires std::is_constructible_v<Kind, K>
  RunFailure(K k) : kind(std::move(k)) {}
};

// What a step or a segment of a run gives: its value, or why the run stopped.
template <class T = void>
using RunResult = skerrow::Result<T, RunFailure>;

// The kind's text on the page: "out_of_pixie", "host_denied", ...
const char* fail_kind(const RunFailure& failure);

// The fail event's fields without "ev" and "runId" (a sorted map).
nlohmann::json fail_payload(const RunFailure& failure);

// Maps a backend error body: `reply` for an HTTP error reply (with its status), false for the
// error event of a stream. `body` is null when the reply was not JSON.
RunFailure server_failure(const nlohmann::json& body, bool reply, std::uint16_t status);

// Maps the sandbox error of a failed client step. The desktop host reports some effect failures
// as texts with a machine prefix ("offline:", "agent-unsupported:", "agent-missing:",
// "secret-missing:"), which become their own kinds here.
RunFailure run_error_text(const skerrow::SkerrowError& error);

}  // namespace runtime
