#include "app/settings_player_pages.hpp"

#include "app/app.hpp"
#include "app/browse_pages.hpp"
#include "app/log_buffer.hpp"
#include "app/track_languages.hpp"
#include "player/mpv_launch.hpp"
#include "records/paths.hpp"
#include "text/display_text.hpp"
#include "ui/pages/settings_page.hpp"
#include "ui/player_area.hpp"

#include <rt/text.hpp>

#include <vector>

namespace velmora_anime {
namespace {

ui::SettingsInputs settings_inputs(App& a) {
  ui::SettingsInputs in;
  if (!a.offline_usage_text.empty()) in.cache_size_text = a.offline_usage_text;
  in.effective_language = [](const AppConfig& c) { return effective_preferred_language(c); };
  in.track_codes = [](const AppConfig& c) { return track_language_codes(c, std::nullopt); };
  in.find_mpv_exe = [](std::string_view configured) { return player::find_mpv_exe(configured); };
  in.find_mpv_config_dir = [](std::string_view configured) { return player::find_mpv_config_dir(configured); };
  in.count_mpv_shaders = [](const std::filesystem::path& folder) { return player::mpv_dir_has_glsl_shaders(folder); };
  in.default_streams_dir = streams_dir().string();
  in.open_url = [&a](std::string_view url) { a.open_web_address(std::string(url)); };
  in.log.generation = [] { return log_buffer_generation.load(); };
  in.log.length = [] { return log_buffer_len(); };
  in.log.lines = [] { return log_buffer_text(); };
  in.log.clear = [] { clear_log_buffer(); };
  return in;
}

}  // namespace

bool SettingsPlayerPages::draw(const ui::Page& page, rt::Instant now, std::optional<ui::PageAction>& action) {
  App& a = app_;
  if (page.kind == ui::Page::Kind::Settings) {
    // The page edits the running settings themselves; only Save & Apply writes them out.
    if (auto r = ui::settings_page(settings_inputs(a), a.config)) action = *r;
    return true;
  }
  if (page.kind != ui::Page::Kind::Player) return false;
  frame_textures_.clear();
  PlayerState& p = a.player;
  sync_source_list_view(p);
  ui::PlayerPageInputs in;
  in.anime = p.anime ? &*p.anime : nullptr;
  in.title = p.anime ? display_title(p.anime->title, a.config.preferred_title_language) : p.title;
  in.episode = p.episode;
  in.status = a.status_text.value_or(p.subtitle);
  // After mpv closed, its stream is stopped: neither its address nor its source is shown as playing.
  if (!a.player_closed) in.stream_url = p.stream_url;
  in.connected = p.connected;
  // Play and the seeks act only on something open, as the shell's deck does.
  in.transport_enabled = a.shell.player_connected;
  in.builtin = a.builtin_backend_active();
  in.playing = p.playing;
  in.muted = p.muted;
  in.on_top = p.on_top;
  in.fullscreen = p.fullscreen;
  in.saving_offline = p.offline_saving;
  in.has_series_prefs = p.anime && a.config.series_prefs.count(p.anime->id) != 0;
  if (p.stream_stats) {
    const StreamStats& s = *p.stream_stats;
    in.stats = ui::StreamStatsView{s.torrent_name, s.error, s.download_mbps, s.progress_percent, s.peers, s.seeds};
  }
  if (a.prepared_next && p.anime && a.prepared_next->anime.id == p.anime->id) {
    in.prebuffer = std::pair{a.prepared_next->episode, true};
  } else if (a.playback.prepared == PreparedNext::preparing && a.playback.prepared_episode) {
    in.prebuffer = std::pair{*a.playback.prepared_episode, false};
  }
  in.up_next = p.up_next;
  in.next_season = p.next_season ? &*p.next_season : nullptr;
  in.rating_prompt = p.rate_prompt;
  in.position = p.position;
  // A duration nothing reported yet is not shown (the record starts with a 24-minute stand-in).
  in.duration = a.duration_known ? p.duration : 0;
  in.sub_delay = p.sub_delay;
  in.speed = p.speed;
  in.volume = p.volume;
  std::vector<ui::SegmentView> segments;
  for (const auto& s : p.skip_segments) segments.push_back({s.start, s.end, static_cast<uint8_t>(s.kind)});
  in.segments = segments;
  in.tracks = p.tracks;
  in.sources = p.sources;
  in.rows = p.source_rows;
  if (!a.player_closed) in.current_source = p.source_index;
  in.discovering = p.searching;
  in.sleep_label = p.sleep_label;
  in.sleep_timer = p.sleep_timer;
  in.language_preset = track_language_prefs(a.config, p.anime ? std::optional(p.anime->id) : std::nullopt);
  in.anime4k_preset = a.config.anime4k_preset;
  in.covers = [this, &a, now](const std::optional<std::string>& url, bool large) -> const ui::Texture* {
    auto tex = a.covers.cover_texture(url, large, now);
    if (!tex) return nullptr;
    frame_textures_.push_back(toolkit_texture(*tex));
    return &frame_textures_.back();
  };
  if (in.builtin) {
    // One look at the session per frame: the overlay's draw is the page's only other hold of the
    // player's lock, and the area and the overlay agree on what they saw.
    const bool session = a.builtin_has_session();
    if (session || p.anime) {
      // A search or a chosen source is under way; after "No sources found", or once every source
      // failed, nothing is.
      const bool preparing = p.searching || (p.source_index.has_value() && !a.player_closed);
      // The waiting panel shows the playback status; the page's own line shows the status line.
      ui::player_video_area(session, preparing, p.subtitle, [&a](ImVec2 min, ImVec2 max) {
        a.builtin_video_surface(min.x, min.y, max.x, max.y);
      });
    } else {
      ui::space(12);  // the area's own gap stays when there is nothing to show in it
    }
  }
  if (auto r = ui::player_page(in, source_filter)) action = std::move(*r);
  return true;
}

}  // namespace velmora_anime
