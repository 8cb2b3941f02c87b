#pragma once
// Small rules of the application, its pages and the updater: aired episodes, opening markers
// that do not fit the speech, seek-bar markers, runtime folders, digests and page filters. Pure.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/theme.hpp"

namespace velmora_anime {

struct AiringEntry {
  uint32_t episode = 0;
  std::optional<std::string> air_date;  // "YYYY-MM-DD…"
};
bool aired_by_date(const AiringEntry& e, std::string_view today);
uint32_t latest_aired_episode(const std::vector<AiringEntry>& entries, std::string_view today, uint32_t start);

enum class SkipKind : uint8_t { Opening = 0, Ending = 1, Recap = 2, MixedOpening = 3, MixedEnding = 4 };
struct SkipSegment {
  double start = 0, end = 0;
  SkipKind kind = SkipKind::Opening;
};
struct SeekMarker {
  std::string label;
  double start = 0, end = 0;
  ui::Rgba colour;
};
std::vector<SeekMarker> segment_markers(const std::vector<SkipSegment>& segments);

// Spoken lines and seconds of speech inside a segment, when subtitles are loaded.
struct SpeechCoverage {
  uint32_t lines = 0;
  double seconds = 0;
};
// False when an opening marker lies over dialogue (more than 5 lines and at least 20 s of it).
bool op_marker_speech_check(const SkipSegment& s, const std::optional<SpeechCoverage>& coverage);

// The decoder libraries a runtime folder must hold (the system's names for them).
const std::vector<std::string>& ffmpeg_runtime_files();
std::optional<std::filesystem::path> find_ffmpeg_runtime_dir(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> find_shader_runtime_dir(const std::vector<std::filesystem::path>& candidates);
bool has_just_updated_flag(const std::vector<std::string>& args);
std::string hex_digest_text(std::span<const uint8_t> bytes);
bool text_has_token_pt(std::string_view keyword);
bool episode_matches_query(uint32_t episode, std::string_view query, const std::map<uint32_t, std::string>& titles);
std::vector<std::string> fonts_without_hack(const std::vector<std::string>& families);

}  // namespace velmora_anime
