#include "platform/extra_windows.hpp"

#include "platform/gui_shell.hpp"

#include <epoxy/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <rt/log.hpp>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None
#undef Always

#include <algorithm>
#include <cstring>

namespace velmora_anime::platform {
namespace {
constexpr std::string_view kExtraWindowsLog = "velmora_anime::ui";
}  // namespace

struct ExtraWindows::Window {
  std::string id;
  ExtraWindowOptions options;
  ExtraWindowDraw draw;
  bool shown = false;  // shown during the current main frame
  SDL_Window* window = nullptr;
  ImGuiContext* imgui = nullptr;
  bool imgui_sdl = false;
  bool imgui_gl = false;
  ImFontAtlas* font_texture_owner = nullptr;  // the shared atlas, when shared
  std::unique_ptr<GuiContext> ctx;
};

void map_without_focus(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    Display* dpy = info.info.x11.display;
    Atom user_time = XInternAtom(dpy, "_NET_WM_USER_TIME", False);
    long zero = 0;
    XChangeProperty(dpy, info.info.x11.window, user_time, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&zero), 1);
    XFlush(dpy);
  }
  SDL_ShowWindow(window);
}

ExtraWindows::ExtraWindows(SDL_Window* main_window, void* gl_context, std::shared_ptr<GuiWaker> waker)
    : main_window_(main_window), gl_(gl_context), waker_(std::move(waker)) {}

ExtraWindows::~ExtraWindows() { close_all(); }

void ExtraWindows::show(const std::string& id, const ExtraWindowOptions& options, ExtraWindowDraw draw) {
  for (auto& w : windows_) {
    if (w->id == id) {
      w->shown = true;
      w->draw = std::move(draw);
      if (w->window == nullptr) w->options = options;
      return;
    }
  }
  auto w = std::make_unique<Window>();
  w->id = id;
  w->options = options;
  w->draw = std::move(draw);
  w->shown = true;
  windows_.push_back(std::move(w));
}

SDL_Window* ExtraWindows::native(const std::string& id) const {
  for (const auto& w : windows_) {
    if (w->id == id) return w->window;
  }
  return nullptr;
}

std::vector<Screenshot> ExtraWindows::take_screenshots() { return std::exchange(screenshots_, {}); }

std::optional<ExtraWindows::EventTarget> ExtraWindows::target_of(uint32_t window_id) {
  for (auto& w : windows_) {
    if (w->window != nullptr && SDL_GetWindowID(w->window) == window_id) {
      return EventTarget{w->imgui, &w->ctx->mutable_input()};
    }
  }
  return std::nullopt;
}

void ExtraWindows::begin_main_frame() {
  for (auto& w : windows_) w->shown = false;
}

void ExtraWindows::after_main_render(int width, int height) {
  if (!screenshot_wanted_ || width <= 0 || height <= 0) return;
  screenshot_wanted_ = false;
  Screenshot s;
  s.width = width;
  s.height = height;
  const size_t row = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> bottom_up(row * static_cast<size_t>(height));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  s.rgba.resize(bottom_up.size());
  for (int y = 0; y < height; ++y) {
    std::memcpy(s.rgba.data() + row * static_cast<size_t>(y),
                bottom_up.data() + row * static_cast<size_t>(height - 1 - y), row);
  }
  screenshots_.push_back(std::move(s));
}

void ExtraWindows::open(Window& w) {
  const ExtraWindowOptions& o = w.options;
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  if (o.borderless) flags |= SDL_WINDOW_BORDERLESS;
  if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (o.skip_taskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
  if (o.always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  w.window = SDL_CreateWindow(o.title.c_str(), o.x, o.y, std::max(o.width, 1), std::max(o.height, 1), flags);
  if (w.window == nullptr) {
    rt::log::warn(kExtraWindowsLog, "window {} not opened: {}", o.title, SDL_GetError());
    return;
  }
  SDL_SetWindowMinimumSize(w.window, o.min_width, o.min_height);
  SDL_GL_MakeCurrent(w.window, gl_);
  // The main window's vsync already paces the loop; a second wait would halve the frame rate.
  SDL_GL_SetSwapInterval(0);

  // The fonts and the style are the main window's, so the same font handles draw in both.
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImFontAtlas* fonts = prev != nullptr ? ImGui::GetIO().Fonts : nullptr;
  ImGuiStyle style = prev != nullptr ? ImGui::GetStyle() : ImGuiStyle();
  w.imgui = ImGui::CreateContext(fonts);
  ImGui::SetCurrentContext(w.imgui);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetStyle() = style;
  w.imgui_sdl = ImGui_ImplSDL2_InitForOpenGL(w.window, gl_);
  w.imgui_gl = w.imgui_sdl && ImGui_ImplOpenGL3_Init("#version 330 core");
  if (w.imgui_gl && fonts != nullptr) {
    // Made here, not by the first frame, which would make the back end's font texture from the
    // shared atlas's pixels (gone once the main window's texture holds them) and point the atlas
    // at it; the atlas keeps pointing at the main window's texture, which the same GL context draws.
    ImTextureID main_texture = fonts->TexID;
    create_objects_for_shared_fonts(*fonts);
    w.font_texture_owner = fonts;
    fonts->SetTexID(main_texture);
  }
  if (prev != nullptr) ImGui::SetCurrentContext(prev);
  w.ctx = std::make_unique<GuiContext>(w.imgui, w.window, waker_);
  w.ctx->set_extra_windows(this);

  if (o.focus_on_open) {
    SDL_ShowWindow(w.window);
  } else {
    const char* before = SDL_GetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN);
    std::string saved = before != nullptr ? before : "";
    SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
    map_without_focus(w.window);
    SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, before != nullptr ? saved.c_str() : nullptr);
  }
  // Some window managers place a window where they like on map: ask once more.
  SDL_SetWindowPosition(w.window, o.x, o.y);
  SDL_GL_MakeCurrent(main_window_, gl_);
}

void ExtraWindows::close(Window& w) {
  if (w.window == nullptr) return;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  SDL_GL_MakeCurrent(w.window, gl_);
  ImGui::SetCurrentContext(w.imgui);
  // The main window's texture as it is now: the fonts may have been made again since the window opened.
  const ImTextureID main_texture = w.font_texture_owner != nullptr ? w.font_texture_owner->TexID : ImTextureID{};
  if (w.imgui_gl) ImGui_ImplOpenGL3_Shutdown();
  if (w.imgui_sdl) ImGui_ImplSDL2_Shutdown();
  // The shutdown cleared the shared atlas's texture; the main window's is still alive.
  if (w.font_texture_owner != nullptr) w.font_texture_owner->SetTexID(main_texture);
  ImGui::DestroyContext(w.imgui);
  if (prev != nullptr && prev != w.imgui) ImGui::SetCurrentContext(prev);
  w.ctx.reset();
  SDL_GL_MakeCurrent(main_window_, gl_);
  SDL_DestroyWindow(w.window);
  w.window = nullptr;
  w.imgui = nullptr;
}

void ExtraWindows::draw_all(
    const std::function<void(SDL_Window*, ImGuiContext*, GuiContext&, const ExtraWindowDraw&)>& frame) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (!(*it)->shown) {
      close(**it);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  if (windows_.empty()) return;
  ImGuiContext* main_imgui = ImGui::GetCurrentContext();
  for (auto& w : windows_) {
    if (w->window == nullptr) open(*w);
    if (w->window == nullptr || !w->imgui_gl) continue;
    SDL_GL_MakeCurrent(w->window, gl_);
    SDL_GL_SetSwapInterval(0);
    ImGui::SetCurrentContext(w->imgui);
    // The draw callback may show or close windows; a copy keeps it alive for the call.
    ExtraWindowDraw draw = w->draw;
    frame(w->window, w->imgui, *w->ctx, draw);
  }
  SDL_GL_MakeCurrent(main_window_, gl_);
  ImGui::SetCurrentContext(main_imgui);
}

void ExtraWindows::close_all() {
  for (auto& w : windows_) close(*w);
  windows_.clear();
}

}  // namespace velmora_anime::platform
