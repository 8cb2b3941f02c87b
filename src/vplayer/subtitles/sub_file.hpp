#pragma once
// External subtitle files: an ASS/SSA script keeps its styles and override tags; SRT and WebVTT
// cues become ASS event text in the default style, so one renderer draws them all. Runs on the
// caller's thread and takes the store's tracks lock once per registration and once per event.

#include "vplayer/subtitles/sub_store.hpp"

#include <rt/result.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora_anime::vplayer {

// Registers the file under `stream` and offers every cue; the number offered (duplicates included).
// Errors: "Failed to read subtitle file: {}", "No subtitle cues found in file" (the stream stays
// registered). The format follows the extension alone: "ass"/"ssa" in any case, else cues.
rt::Result<uint64_t> load_subtitle_file(SubCueStore& store, int32_t stream, const std::filesystem::path& path);
// The same from text already read (a byte order mark and invalid UTF-8 are handled here).
rt::Result<uint64_t> load_subtitle_text(SubCueStore& store, int32_t stream, std::string_view bytes, bool ass);

// "h:mm:ss.xx", "mm:ss.xx", SRT's decimal comma; seconds, or none.
std::optional<double> parse_sub_timestamp(std::string_view text);

}  // namespace velmora_anime::vplayer
