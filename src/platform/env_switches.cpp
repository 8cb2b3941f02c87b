/*
 * Turns environment variables into switches. Each accessor passes the raw `getenv` result to its
 * rule in `env_rule` and keeps the answer in a function-local static, so the rules can be tried
 * with any text while the program sees one fixed value per run.
 */
#include "platform/env_switches.hpp"

#include <cstdlib>
#include <string_view>

#include "rt/text.hpp"

namespace velmora_anime {

namespace {

// The variable as text, or none when unset or not valid UTF-8.
std::optional<std::string_view> text_value(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!rt::text::is_valid_utf8(v)) return std::nullopt;
  return v;
}

}  // namespace

namespace env_rule {

// Text other than "0" switches it on, even "false", "00" or " 0", since nothing is trimmed here.
bool hidden_window(const char* value) {
  auto v = text_value(value);
  return v && !v->empty() && *v != "0";
}
bool cuda_log(const char* value) {
  auto v = text_value(value);
  return v && *v == "1";
}
// An empty value counts as present too.
bool zero_copy_off(const char* value) { return value != nullptr; }
// Unset leaves the mode on; " 0 " turns it off, but "00" does not.
bool cuda_max_off(const char* value) {
  auto v = text_value(value);
  return v && rt::text::trim(*v) == "0";
}
std::optional<std::string> autotest(const char* value) {
  auto v = text_value(value);
  if (!v) return std::nullopt;
  // Copied because the view points into the environment's own storage. A variable set to nothing
  // gives an empty string, not none.
  return std::string(*v);
}

}  // namespace env_rule

bool hidden_window_mode() {
  static const bool v = env_rule::hidden_window(std::getenv("VP_HEADLESS"));
  return v;
}
bool cuda_log_enabled() {
  static const bool v = env_rule::cuda_log(std::getenv("VLM_CUDA_LOG"));
  return v;
}
bool zero_copy_disabled() {
  static const bool v = env_rule::zero_copy_off(std::getenv("VELMORA_NO_ZC"));
  return v;
}
bool cuda_max_disabled() {
  static const bool v = env_rule::cuda_max_off(std::getenv("VLM_CUDA_MAX"));
  return v;
}
const std::optional<std::string>& vp_autotest() {
  static const std::optional<std::string> v = env_rule::autotest(std::getenv("VP_AUTOTEST"));
  return v;
}

}  // namespace velmora_anime
