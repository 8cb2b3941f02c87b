#pragma once
// Switches read from the process environment, each once, at first use, by whichever thread asks
// first (concurrent first callers wait); a later change of the environment has no effect.

#include <optional>
#include <string>

namespace velmora_anime {

bool hidden_window_mode();  // VP_HEADLESS: the window opens off-screen, unfocused, without vsync
bool cuda_log_enabled();    // VLM_CUDA_LOG
bool zero_copy_disabled();  // VELMORA_NO_ZC
bool cuda_max_disabled();   // VLM_CUDA_MAX: only turns the CUDA upscaling mode off
const std::optional<std::string>& vp_autotest();  // VP_AUTOTEST

// The rules behind the switches, over a variable's raw bytes (null when unset). Bytes that are
// not valid UTF-8 count as unset, except for the zero-copy switch where presence alone decides.
namespace env_rule {
bool hidden_window(const char* value);   // non-empty and not exactly "0"
bool cuda_log(const char* value);        // exactly "1"
bool zero_copy_off(const char* value);   // present, whatever the value
bool cuda_max_off(const char* value);    // "0" once white space is trimmed
std::optional<std::string> autotest(const char* value);
}  // namespace env_rule

}  // namespace velmora_anime
