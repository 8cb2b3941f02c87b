#include "app/app_shell.hpp"

#include "anilist/client.hpp"
#include "app/app.hpp"
#include "app/app_adapters.hpp"
#include "net/http_clients.hpp"
#include "platform/env_switches.hpp"
#include "platform/local_pipe.hpp"
#include "player/mpv_controller.hpp"
#include "records/paths.hpp"
#include "records/version.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <SDL.h>
#include <imgui.h>
#include <stb_image.h>

#include <cmath>
#include <cstdio>
#include <fstream>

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

AppShell::AppShell(AppConfig config) : pending_config_(std::move(config)) {}

AppShell::~AppShell() {
  app_.reset();
  runtime_.reset();
}

namespace {

// The test switch of the auto-test run: the variable "1" or "true" (any case), or "--test-stream".
bool auto_test_mode() {
  if (const char* v = std::getenv("VELMORA_AUTO_TEST_EP1")) {
    std::string_view t(v);
    if (t == "1" || rt::text::ascii_iequals(t, "true")) return true;
  }
  std::ifstream cmdline("/proc/self/cmdline");
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) {
    if (arg == "--test-stream") return true;
  }
  return false;
}

NavigationInput read_navigation_keys() {
  NavigationInput k;
  const ImGuiIO& io = ImGui::GetIO();
  k.has_focus = (SDL_GetWindowFlags(SDL_GL_GetCurrentWindow()) & SDL_WINDOW_INPUT_FOCUS) != 0;
  k.text_field_focused = io.WantTextInput;
  // The SDL back end of this toolkit version keeps key states by SDL scancode.
  auto pressed = [](SDL_Scancode key) { return ImGui::IsKeyPressed(key, false); };
  k.ctrl_k = io.KeyCtrl && pressed(SDL_SCANCODE_K);
  k.back = ImGui::IsMouseClicked(3) || (io.KeyAlt && pressed(SDL_SCANCODE_LEFT));
  k.forward = ImGui::IsMouseClicked(4) || (io.KeyAlt && pressed(SDL_SCANCODE_RIGHT));
  k.escape = pressed(SDL_SCANCODE_ESCAPE);
  k.question = io.KeyShift && pressed(SDL_SCANCODE_SLASH);
  k.slash = !io.KeyShift && pressed(SDL_SCANCODE_SLASH);
  const SDL_Scancode digits[] = {SDL_SCANCODE_1, SDL_SCANCODE_2, SDL_SCANCODE_3, SDL_SCANCODE_4, SDL_SCANCODE_5};
  for (uint8_t n = 0; n < 5 && !k.number; ++n) {
    if (pressed(digits[n])) k.number = static_cast<uint8_t>(n + 1);
  }
  k.space = !io.KeyAlt && !io.KeyCtrl && !io.KeySuper && pressed(SDL_SCANCODE_SPACE);
  k.shift = io.KeyShift;
  k.left = !io.KeyAlt && pressed(SDL_SCANCODE_LEFT);
  k.right = !io.KeyAlt && pressed(SDL_SCANCODE_RIGHT);
  k.m = pressed(SDL_SCANCODE_M);
  k.t = pressed(SDL_SCANCODE_T);
  k.f = pressed(SDL_SCANCODE_F);
  k.s = pressed(SDL_SCANCODE_S);
  k.n = pressed(SDL_SCANCODE_N);
  k.p = pressed(SDL_SCANCODE_P);
  return k;
}

const char* page_name(Page::Kind k) {
  switch (k) {
    case Page::Kind::Home: return "Home";
    case Page::Kind::SectionAll: return "Section";
    case Page::Kind::Discover: return "Discover";
    case Page::Kind::Calendar: return "Calendar";
    case Page::Kind::MyList: return "My List";
    case Page::Kind::Details: return "Details";
    case Page::Kind::Player: return "Player";
    case Page::Kind::Settings: return "Settings";
  }
  return "";
}

// Until the shell's pages join, the central panel shows what the application holds.
void draw_summary(const App& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(8, 8, 11, 255));
  ImGui::Begin("##central_panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus);
  ImGui::Text("%s", kProductName);
  ImGui::Text("Page: %s", page_name(app.nav.current().kind));
  if (app.home_loading) ImGui::TextUnformatted("Loading feeds...");
  ImGui::Text("Trending %zu, seasonal %zu, airing %zu", app.trending.size(), app.seasonal.size(), app.airing.size());
  if (app.status_text) ImGui::TextUnformatted(app.status_text->c_str());
  for (size_t i = 0; i < app.trending.size() && i < 18; ++i) {
    ImGui::BulletText("%s", display_title(app.trending[i].title, app.config.preferred_title_language).c_str());
  }
  ImGui::End();
  ImGui::PopStyleColor();
}

}  // namespace

void AppShell::build_app(platform::GuiContext& ctx) {
  AppConfig config = pending_config_ ? std::move(*pending_config_) : load_config();
  pending_config_.reset();
  auto runtime = rt::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "failed to create the async run time: %s\n", runtime.error().message.c_str());
    std::abort();
  }
  runtime_ = std::move(*runtime);

  rt::http::ClientConfig http_config;
  http_config.user_agent = "velmora-anime/0.2";
  http_config.timeout = std::chrono::seconds(10);
  http_config.max_idle_connections = 6;
  auto http = rt::http::Client::create(http_config);
  rt::http::Client http_client = http ? std::move(*http) : default_client();

  AppDeps deps;
  deps.runtime = runtime_.get();
  deps.shell = make_shell_port(ctx, runtime_->executor());
  deps.player = make_player_port(player::mpv_controller_new(platform::mpv_ipc_socket_path(getpid()).string()));
  deps.streams = make_stream_port();
  deps.tasks = make_app_tasks(anilist::anilist_client_new(std::string(anilist::kAniListEndpoint), anilist::kReplyCacheTtl),
                              std::move(http_client));
  deps.storage = make_file_storage();
  deps.presence = make_presence_port(config.discord_rpc);
  deps.textures = make_gl_texture_store();
  if (auto cache = cache_dir()) {
    deps.covers_dir = *cache / "covers1";
    std::error_code ec;
    std::filesystem::create_directories(*deps.covers_dir, ec);
  }
  deps.auto_test = auto_test_mode();
  app_ = std::make_unique<App>(std::move(deps), std::move(config), load_start_data());
}

void AppShell::update(platform::GuiContext& ctx) {
  if (!app_) build_app(ctx);
  FrameInput frame;
  frame.minimized = (SDL_GetWindowFlags(ctx.window()) & SDL_WINDOW_MINIMIZED) != 0;
  frame.keys = read_navigation_keys();
  app_->update(frame);
  draw_summary(*app_);
}

void AppShell::on_exit() {
  if (app_) app_->on_exit();
}

std::unique_ptr<AppShell> create_app(platform::GuiContext& ctx, AppConfig config) {
  // The theme, the font-index warm-up and the video runtime's bootstrap screen belong to the
  // shell and the updater; until they join, the application object is built at once.
  auto shell = std::make_unique<AppShell>(std::move(config));
  shell->build_app(ctx);
  return shell;
}

}  // namespace velmora_anime
