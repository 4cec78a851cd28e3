// Page commands of sign-in and the device secrets.
#include <algorithm>
#include <optional>
#include <vector>

#include "app/command_bodies.h"
#include "credentials/secrets.h"
#include "credentials/sign_in.h"
#include "credentials/sync.h"

CommandResult cmd_secret_set(AppCtx& ctx, const std::string& host, const std::string& name, const std::string& value) {
  auto clean_host = secrets::normalise_host(host);
  auto clean_name = secrets::trim(name);
  if (auto valid = secrets::validate(clean_host, clean_name, value); !valid) return fail(valid.error());

  auto stored = secrets::update([&](std::vector<StoredSecret>& list) {
    std::erase_if(list, [&](const auto& s) { return s.host == clean_host && s.name == clean_name; });
    list.push_back({clean_host, clean_name, value});
  });
  // The name and host as typed; the value never reaches the log.
  if (!stored) {
    ctx.logger.log_line("secrets: could not store " + name + " for " + host + ": " + stored.error());
    // The key prompt shows this after its own "could not store the key".
    return fail(stored.error());
  }
  ctx.logger.log_line("secrets: stored " + name + " for " + host);
  return answer();
}

CommandResult cmd_secret_delete(AppCtx& ctx, const std::string& host, const std::string& name) {
  auto clean_host = secrets::normalise_host(host);
  std::optional<bool> found;  // set once the store was read
  auto written = secrets::update([&](std::vector<StoredSecret>& list) {
    found = std::erase_if(list, [&](const auto& s) { return s.host == clean_host && s.name == name; }) > 0;
  });
  if (!written) {
    // A failed write leaves the key sealed on disk, where the runner still finds it and the keys
    // page, which lists what is stored, still shows it.
    if (found.value_or(false))
      ctx.logger.log_line("secrets: could not remove " + name + " for " + host + ", it is still stored: " +
                          written.error());
    else
      ctx.logger.log_line("secrets: could not remove " + name + " for " + host + ": " + written.error());
    return fail(written.error());
  }
  if (found.value_or(false))
    ctx.logger.log_line("secrets: removed " + name + " for " + host);
  else
    ctx.logger.log_line("secrets: nothing to remove, " + name + " for " + host + " is not stored");
  return answer();
}

CommandResult cmd_secret_list(AppCtx& ctx) {
  // A store that cannot be read is refused with the reason, as a set or a delete is: listed as
  // empty, it would tell the user that no key is stored.
  auto stored = secrets::read_all();
  if (!stored) {
    ctx.logger.log_line("secrets: could not list the keys: " + stored.error());
    return fail(stored.error());
  }
  auto listing = nlohmann::json::array();
  for (const auto& s : *stored) {
    // "host" sorts before "name", so the sorted object keeps the listing's field order.
    listing.push_back({{"host", s.host}, {"name", s.name}});
  }
  return answer(std::move(listing));
}

CommandResult cmd_sign_in(shell::Shell&, AppCtx& ctx, const std::string& provider) {
  // Held for the whole exchange: the popover must stay open while the browser has the focus.
  ctx.signing_in->store(true);
  std::optional<Result<std::string>> outcome;
  try {
    outcome = do_sign_in(provider, ctx);
  } catch (const std::exception& e) {
    ctx.signing_in->store(false);
    return fail(e.what());
  }
  ctx.signing_in->store(false);
  if (!*outcome) return fail(outcome->error());
  settings_sync::start(ctx);
  return answer(outcome->value());
}
