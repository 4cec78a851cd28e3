#pragma once
// The local backend's answers for everything beside the actions, so that someone trying the
// program against ./scripts/start.sh can open every panel: the account behind a session token,
// feedback, the wallet, and publishing a text as a link.
//
//   POST   /v1/credits/quote    the given actions free, and the sample account's credit balance
//   GET    /v1/me               a sample account (a bearer token is required, as on the real service)
//   POST   /v1/feedback         accepted; the kind and length are printed on standard output
//   GET    /v1/wallet           a sample deposit address, its USDC balance and the part of it ready to redeem
//   POST   /v1/wallet/redeem    turns that part into credits (100 a dollar) once; the quote's balance,
//                               the wallet's balance and later redeems follow
//   POST   /v1/artifacts        keeps the text in memory and answers its id and a link to it
//   DELETE /v1/artifacts/<id>   forgets it
//   GET    /s/<id>              the published text, for the link to open in a browser
//
// Only the sample mode has these: the tests' server answers 404 for them, which some tests rely on,
// and quotes its own test actions.
#include <string>
#include <vector>

#include "fake_backend.h"

namespace fake {
void add_sample_service_routes(Backend& backend, const std::vector<std::string>& free_action_ids);
}
