#include "ui/app_rules.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <cctype>

namespace velmora_anime {

bool aired_by_date(const AiringEntry& e, std::string_view today) {
  if (!e.air_date || e.air_date->size() < 10) return false;
  std::string_view d(*e.air_date);
  return d[4] == '-' && d[7] == '-' && d.substr(0, 10) <= today;
}

uint32_t latest_aired_episode(const std::vector<AiringEntry>& entries, std::string_view today, uint32_t start) {
  uint32_t best = start;
  for (const auto& e : entries) {
    if (aired_by_date(e, today)) best = std::max(best, e.episode);
  }
  return best;
}

std::vector<SeekMarker> segment_markers(const std::vector<SkipSegment>& segments) {
  std::vector<SeekMarker> out;
  for (const auto& s : segments) {
    SeekMarker m{"OP", s.start, s.end, ui::Rgba{245, 180, 60, 255}};
    if (s.kind == SkipKind::Ending || s.kind == SkipKind::MixedEnding) {
      m.label = "ED";
      m.colour = ui::Rgba{56, 189, 248, 255};
    } else if (s.kind == SkipKind::Recap) {
      m.label = "Recap";
      m.colour = ui::Rgba{192, 132, 252, 255};
    }
    out.push_back(std::move(m));
  }
  return out;
}

bool op_marker_speech_check(const SkipSegment& s, const std::optional<SpeechCoverage>& coverage) {
  if (s.kind != SkipKind::Opening || !coverage) return true;
  return !(coverage->lines > 5 && coverage->seconds >= 20.0);
}

const std::vector<std::string>& ffmpeg_runtime_files() {
  static const std::vector<std::string> files = {"libavutil.so.57", "libswresample.so.4", "libswscale.so.6",
                                                 "libavcodec.so.59", "libavformat.so.59"};
  return files;
}

std::optional<std::filesystem::path> find_ffmpeg_runtime_dir(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::all_of(ffmpeg_runtime_files().begin(), ffmpeg_runtime_files().end(),
                    [&](const std::string& f) { return std::filesystem::exists(dir / f, ec); })) {
      return dir;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_shader_runtime_dir(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(dir / "Velmora_A4K_Mode4_AA.glsl", ec) ||
        std::filesystem::exists(dir / "Anime4K_Clamp_Highlights.glsl", ec)) {
      return dir;
    }
  }
  return std::nullopt;
}

bool has_just_updated_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--just-updated") != args.end();
}

std::string hex_digest_text(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool text_has_token_pt(std::string_view keyword) {
  size_t i = 0;
  while (i < keyword.size()) {
    size_t j = i;
    while (j < keyword.size() && std::isalnum(static_cast<unsigned char>(keyword[j]))) ++j;
    if (j - i == 2 && keyword.substr(i, 2) == "pt") return true;
    i = std::max(j, i + 1);
  }
  return false;
}

bool episode_matches_query(uint32_t episode, std::string_view query, const std::map<uint32_t, std::string>& titles) {
  if (std::to_string(episode).find(query) != std::string::npos) return true;
  auto it = titles.find(episode);
  if (it == titles.end()) return false;
  return rt::text::ascii_lower(it->second).find(query) != std::string::npos;
}

std::vector<std::string> fonts_without_hack(const std::vector<std::string>& families) {
  std::vector<std::string> out;
  std::copy_if(families.begin(), families.end(), std::back_inserter(out), [](const std::string& f) { return f != "Hack"; });
  return out;
}

}  // namespace velmora_anime
