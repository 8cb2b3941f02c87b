#include "app/app_shell.hpp"

#include "records/version.hpp"
#include "ui/theme.hpp"
#include "ui/widget_memory.hpp"

#include <imgui.h>
#include <stb_image.h>

#include <cmath>

namespace velmora_anime {

std::optional<TestPlayerArgs> scan_test_player_args(const std::vector<std::string>& args) {
  auto find = [&](std::string_view what) -> std::optional<size_t> {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == what) return i;
    }
    return std::nullopt;
  };
  auto j = find("--test-player");
  if (!j) return std::nullopt;
  TestPlayerArgs out;
  if (*j + 1 < args.size()) out.media_path = args[*j + 1];
  out.script = find("--script").has_value();
  if (auto s = find("--shots"); s && *s + 1 < args.size()) out.shots_dir = args[*s + 1];
  return out;
}

platform::WindowOptions window_options(const AppConfig& saved, bool hidden_window) {
  platform::WindowOptions o;
  o.title = kProductName;
  o.width = kDefaultWindowWidth;
  o.height = kDefaultWindowHeight;
  // NaN fails every comparison and so falls back to the default.
  if (const auto& s = saved.window_size;
      s && (*s)[0] >= 360.0f && (*s)[0] <= 7680.0f && (*s)[1] >= 560.0f && (*s)[1] <= 4320.0f) {
    o.width = static_cast<int>(std::lround((*s)[0]));
    o.height = static_cast<int>(std::lround((*s)[1]));
  }
  o.min_width = kMinWindowWidth;
  o.min_height = kMinWindowHeight;
  if (hidden_window) {
    o.position = {{-6000, -5000}};
    o.maximized = false;
    o.focus_on_create = false;
    o.skip_taskbar = true;
    o.vsync = false;
    return o;
  }
  if (const auto& p = saved.window_pos; p && std::isfinite((*p)[0]) && std::isfinite((*p)[1]) &&
                                        (*p)[0] >= -3840.0f && (*p)[0] <= 7680.0f &&
                                        (*p)[1] >= -100.0f && (*p)[1] <= 4320.0f) {
    o.position = {{static_cast<int>(std::lround((*p)[0])), static_cast<int>(std::lround((*p)[1]))}};
  }
  o.maximized = saved.window_maximized;
  o.vsync = true;
  return o;
}

std::optional<platform::WindowIcon> decode_window_icon() {
  int w = 0;
  int h = 0;
  int channels = 0;
  stbi_uc* px = stbi_load_from_memory(kIconPng, static_cast<int>(kIconPngSize), &w, &h, &channels, 4);
  if (px == nullptr) return std::nullopt;
  platform::WindowIcon icon;
  icon.width = static_cast<uint32_t>(w);
  icon.height = static_cast<uint32_t>(h);
  icon.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  return icon;
}

void PlaceholderHost::activate_palette_entry(const ui::PaletteEntry& e) {
  if (e.kind == ui::PaletteEntry::Kind::Go) {
    state_.nav.navigate_to(e.page);
  } else if (e.kind == ui::PaletteEntry::Kind::Show && e.show) {
    state_.nav.open_anime_details(*e.show, state_.nav.current());
  } else if (e.kind == ui::PaletteEntry::Kind::Search) {
    state_.nav.navigate_to(ui::Page::of(ui::Page::Kind::Discover));
  }
}

void AppShell::update(platform::GuiContext& ctx) {
  ui::ui_zoom_for_screen();
  ui::handle_shell_keys(state_, host_, ctx.input(), ImGui::GetIO().WantTextInput);
  ui::draw_shell(state_, host_);
  ui::RepaintRequest r = ui::take_repaint_request();
  if (r.now) ctx.request_repaint();
  if (r.after_seconds) {
    ctx.request_repaint_after(std::chrono::milliseconds(static_cast<int64_t>(*r.after_seconds * 1000.0)));
  }
}

std::unique_ptr<AppShell> create_app(platform::GuiContext& ctx, AppConfig config) {
  // The font-index warm-up, the runtime check and the application object join here as those
  // modules land; until then the shell keeps the settings for the application.
  ui::apply_theme();
  return std::make_unique<AppShell>(std::move(config));
}

}  // namespace velmora_anime
