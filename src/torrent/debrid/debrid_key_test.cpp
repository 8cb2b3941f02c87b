/*
 * Asks the configured service about the account behind the key and turns the answer into one line
 * for the user. debrid_key_test reads the settings, runs the test for the chosen service, then
 * adds the failure prefix and hides the key, so the single tests return their texts without doing
 * either. Each test settles request errors first and judges the account last. The TorBox test also
 * stores the plan it learns.
 */
#include "torrent/debrid/debrid_key_test.hpp"

#include <fmt/format.h>

#include "torrent/debrid/debrid_flows.hpp"
#include "torrent/debrid/debrid_json.hpp"
#include "torrent/debrid/debrid_settings.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

using Kind = json::Value::Kind;

// A text that reports success as it stands; a failure is shown after "Debrid: ".
struct Outcome {
  std::string text;
  bool ok = false;
};

Outcome failure(const rt::Error& e) { return {e.chain(), false}; }
Outcome failure(std::string text) { return {std::move(text), false}; }

// The date part of an ISO time, when cutting there does not split a character.
std::string date_part(std::string text) {
  // Ten bytes hold YYYY-MM-DD. A byte of the form 10xxxxxx continues a UTF-8 character, so a text
  // with one at the cut is left whole.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) text.resize(10);
  return text;
}

rt::Task<Outcome> test_torbox(const DebridApi& api, const DebridConfig& config) {
  auto reply = co_await debrid_send_json(api, bearer_request("GET", api.endpoints.torbox + "/user/me", config.api_key));
  if (!reply) co_return failure(reply.error());
  if (auto failed = torbox_reply(*reply)) co_return failure(*failed);
  // Unlike the plan lookup, a reply without a plan counts as free here.
  const auto plan = json_u64(json_pointer(&*reply, "/data/plan"));
  const bool free = !(plan && *plan != 0);
  // This fills the cache that torbox_plan_lookup reads, so a lookup with the same key soon after
  // needs no request.
  co_await remember_torbox_plan(config.api_key, free);
  co_return Outcome{free ? "TorBox key OK — Free tier (cached ≤10 GiB guardrails active)" : "TorBox key OK — paid plan",
                    true};
}

rt::Task<Outcome> test_realdebrid(const DebridApi& api, const DebridConfig& config) {
  auto reply =
      co_await debrid_send_json(api, bearer_request("GET", api.endpoints.real_debrid + "/user", config.api_key));
  if (!reply) co_return failure(reply.error());
  const std::string* type = json_string(json_member(&*reply, "type"));
  const std::string* expiration = json_string(json_member(&*reply, "expiration"));
  // A missing type is shown as "?" and fails the premium test below.
  const std::string account = type != nullptr ? *type : "?";
  if (account == "premium")
    co_return Outcome{fmt::format("Real-Debrid key OK — premium until {}", date_part(expiration ? *expiration : "")),
                      true};
  co_return failure(fmt::format("Real-Debrid key valid but account is '{}' (premium needed)", account));
}

// Outside the coroutine: g++ 12 miscompiles brace-initialised lists of string pairs inside them.
std::string alldebrid_user_url(const DebridApi& api) {
  return url_with_query(api.endpoints.alldebrid + "/v4/user", {{"agent", "VelmoraAnime"}});
}

rt::Task<Outcome> test_alldebrid(const DebridApi& api, const DebridConfig& config) {
  auto reply = co_await debrid_send_json(api, bearer_request("GET", alldebrid_user_url(api), config.api_key));
  if (!reply) co_return failure(reply.error());
  if (auto failed = alldebrid_reply(*reply)) co_return failure(*failed);
  // A missing flag reads as not premium.
  if (json_is_true(json_pointer(&*reply, "/data/user/isPremium")))
    co_return Outcome{"AllDebrid key OK — premium", true};
  co_return failure("AllDebrid key valid but account is not premium");
}

}  // namespace

rt::Task<KeyTestReport> debrid_key_test(const DebridApi& api) {
  // Lives in this frame until the awaited test is done, which is why the tests can take it by
  // reference.
  const auto config = debrid_config();
  Outcome outcome;
  if (!config) {
    outcome = failure("Pick a debrid service and paste its API key first");
  } else {
    switch (config->service) {
      case DebridService::TorBox:
        outcome = co_await test_torbox(api, *config);
        break;
      case DebridService::RealDebrid:
        outcome = co_await test_realdebrid(api, *config);
        break;
      case DebridService::AllDebrid:
        outcome = co_await test_alldebrid(api, *config);
        break;
    }
  }
  std::string text = outcome.ok ? std::move(outcome.text) : "Debrid: " + outcome.text;
  // Redaction comes last and covers the whole line, because a failure text can quote messages from
  // the service or the client. Without a configuration there is no key to hide.
  co_return KeyTestReport{config ? redact(std::move(text), config->api_key) : std::move(text), outcome.ok};
}

rt::Task<void> debrid_key_test_task(std::function<void(KeyTestReport)> send, std::function<void()> repaint) {
  auto report = co_await debrid_key_test(default_debrid_api());
  // The report is handed over before the repaint is asked for, so the redraw can show it. Either
  // callback may be empty.
  if (send) send(std::move(report));
  if (repaint) repaint();
}

}  // namespace velmora_anime::torrent::debrid
