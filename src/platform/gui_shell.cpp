#include "platform/gui_shell.hpp"

#include "platform/detached_threads.hpp"
#include "platform/extra_windows.hpp"
#include "platform/gui_frame_cache.hpp"
#include "platform/window_manager.hpp"

#include <epoxy/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <rt/log.hpp>

#include <SDL.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora_anime::platform {
namespace {

constexpr std::string_view kGuiShellLog = "velmora_anime::ui";

using Clock = std::chrono::steady_clock;
constexpr int64_t kNoRepaint = std::numeric_limits<int64_t>::max();

enum WakeCode : Sint32 {
  kWakeFrame = 1,    // draw a frame now
  kWakeRecheck = 2,  // a timed repaint was requested: recompute how long to sleep
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

class SdlWaker final : public GuiWaker {
 public:
  explicit SdlWaker(Uint32 event_type) : event_type_(event_type) {}

  void request_repaint() override {
    if (!frame_pending_.exchange(true)) push_user(kWakeFrame);
  }

  void request_repaint_after(std::chrono::milliseconds delay) override {
    if (delay.count() <= 0) {
      request_repaint();
      return;
    }
    int64_t at = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    int64_t cur = repaint_at_.load();
    while (at < cur && !repaint_at_.compare_exchange_weak(cur, at)) {
    }
    // Only an earlier deadline changes how long the loop sleeps.
    if (at < cur) push_user(kWakeRecheck);
  }

  void close() override {
    std::lock_guard lock(mu_);
    if (!alive_) return;
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  }

  // Called by the loop.
  void frame_started() { frame_pending_.store(false); }
  // The deadline of the earliest timed repaint, taken when it is due.
  bool take_due_repaint() {
    int64_t at = repaint_at_.load();
    if (at == kNoRepaint || at > now_ns()) return false;
    return repaint_at_.compare_exchange_strong(at, kNoRepaint);
  }
  int64_t repaint_at() const { return repaint_at_.load(); }
  void shut_down() {
    std::lock_guard lock(mu_);
    alive_ = false;
  }

 private:
  void push_user(Sint32 code) {
    std::lock_guard lock(mu_);
    if (!alive_) return;
    SDL_Event e{};
    e.type = event_type_;
    e.user.code = code;
    SDL_PushEvent(&e);
  }

  const Uint32 event_type_;
  std::atomic<bool> frame_pending_{false};
  std::atomic<int64_t> repaint_at_{kNoRepaint};  // steady-clock nanoseconds
  std::mutex mu_;
  bool alive_ = true;  // guarded by mu_; SDL's queue is gone once false
};

void set_icon(SDL_Window* window, const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4) {
    return;
  }
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(icon.rgba.data()), static_cast<int>(icon.width),
      static_cast<int>(icon.height), 32, static_cast<int>(icon.width * 4), SDL_PIXELFORMAT_RGBA32);
  if (s == nullptr) return;
  SDL_SetWindowIcon(window, s);
  SDL_FreeSurface(s);
}

// Everything the shell created, torn down in reverse order however the run ends.
struct ShellResources {
  bool sdl = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  bool imgui_sdl = false;
  bool imgui_gl = false;
  std::shared_ptr<SdlWaker> waker;
  Uint32 wake_type = 0;
  std::unique_ptr<ExtraWindows> extra;

  ~ShellResources() {
    if (waker) waker->shut_down();
    extra.reset();
    if (imgui_gl) ImGui_ImplOpenGL3_Shutdown();
    if (imgui_sdl) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext(imgui);
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    // A player session closed at exit frees its audio device on its teardown thread; SDL_Quit
    // closing the same device at once joins its audio thread twice and never returns.
    if (!wait_player_teardowns(std::chrono::seconds(3))) {
      rt::log::warn(kGuiShellLog, "a player teardown still runs at exit");
    }
    if (sdl) SDL_Quit();
  }
};

rt::Status open_window(std::string_view app_name, const WindowOptions& o, ShellResources& r) {
  std::string name(app_name);
  SDL_SetHint(SDL_HINT_APP_NAME, name.c_str());
  if (!o.focus_on_create) SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return rt::fail(fmt::format("video init failed: {}", SDL_GetError()));
  }
  r.sdl = true;

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);

  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (o.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (o.skip_taskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
  // Created hidden and mapped later when it must not take the focus.
  if (!o.focus_on_create) flags |= SDL_WINDOW_HIDDEN;
  int x = o.position ? o.position->first : SDL_WINDOWPOS_UNDEFINED;
  int y = o.position ? o.position->second : SDL_WINDOWPOS_UNDEFINED;
  r.window = SDL_CreateWindow(o.title.c_str(), x, y, o.width, o.height, flags);
  if (r.window == nullptr) return rt::fail(fmt::format("window creation failed: {}", SDL_GetError()));
  SDL_SetWindowMinimumSize(r.window, o.min_width, o.min_height);
  if (o.icon) set_icon(r.window, *o.icon);

  r.gl = SDL_GL_CreateContext(r.window);
  if (r.gl == nullptr) {
    return rt::fail(fmt::format("OpenGL 3.3 context creation failed: {}", SDL_GetError()));
  }
  SDL_GL_MakeCurrent(r.window, r.gl);
  SDL_GL_SetSwapInterval(o.vsync ? 1 : 0);

  IMGUI_CHECKVERSION();
  r.imgui = ImGui::CreateContext();
  // Widget state lives for the run only; nothing is written to disk.
  ImGui::GetIO().IniFilename = nullptr;
  if (!ImGui_ImplSDL2_InitForOpenGL(r.window, r.gl)) return rt::fail("ImGui SDL2 back end failed");
  r.imgui_sdl = true;
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
    return rt::fail("ImGui OpenGL3 back end failed");
  }
  r.imgui_gl = true;

  r.wake_type = SDL_RegisterEvents(1);
  if (r.wake_type == static_cast<Uint32>(-1)) return rt::fail("no SDL user event left");
  r.waker = std::make_shared<SdlWaker>(r.wake_type);
  r.extra = std::make_unique<ExtraWindows>(r.window, r.gl, r.waker);
  rt::log::info(kGuiShellLog, "window opened: {} ({})", o.title,
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  return {};
}

// Where the pointer was at each window's last pointer event. SDL's own pointer state is already at
// the last position it pumped: a frame that comes late would see a quick click where the pointer
// went after it. GUI thread only.
std::unordered_map<Uint32, ImVec2> g_event_pointer;
// The buttons held (SDL_BUTTON masks) by the press and release events fed so far, per window. SDL's
// own button state is the pumped one too: a press still queued behind keys that take a frame each
// made the frames of those keys see the button down where the pointer was before, a click there,
// and the press itself then came without a new click (the button it was meant for never took it).
std::unordered_map<Uint32, Uint32> g_event_buttons;

// A move or resize of a window that no window manager runs: the shell follows the pointer while
// the primary button stays down. By window id; GUI thread only.
struct PointerFollow {
  int edge_x = 0, edge_y = 0;
  float mouse_x = 0, mouse_y = 0;  // where the button went down, on the desktop
  Rect start;                      // the window then
};
std::unordered_map<Uint32, PointerFollow> g_pointer_follows;

// The releases sent with a move handed to the window manager (wm_begin_move_resize) still to come:
// they only end SDL's button state, and SDL gives them to whichever window has the pointer, so the
// shell hands them to none.
int g_releases_to_drop = 0;

std::pair<float, float> desktop_pointer() {
  int x = 0, y = 0;
  SDL_GetGlobalMouseState(&x, &y);
  return {static_cast<float>(x), static_cast<float>(y)};
}

// Moves or resizes the window after the pointer, or ends the follow once the button is up.
void follow_pointer(SDL_Window* window) {
  const Uint32 id = SDL_GetWindowID(window);
  auto f = g_pointer_follows.find(id);
  if (f == g_pointer_follows.end()) return;
  if ((g_event_buttons[id] & SDL_BUTTON_LMASK) == 0) {
    g_pointer_follows.erase(f);
    return;
  }
  const auto [mx, my] = desktop_pointer();
  int min_w = 0, min_h = 0;
  SDL_GetWindowMinimumSize(window, &min_w, &min_h);
  const PointerFollow& p = f->second;
  const Rect r = dragged_window_rect(p.start, p.edge_x, p.edge_y, mx - p.mouse_x, my - p.mouse_y,
                                     static_cast<float>(std::max(min_w, 1)), static_cast<float>(std::max(min_h, 1)));
  SDL_SetWindowPosition(window, static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)));
  if (p.edge_x != 0 || p.edge_y != 0) {
    SDL_SetWindowSize(window, static_cast<int>(std::lround(r.w)), static_cast<int>(std::lround(r.h)));
  }
}

void note_pointer(const SDL_Event& ev, Uint32 window_id) {
  switch (ev.type) {
    case SDL_MOUSEMOTION:
      g_event_pointer[window_id] = ImVec2(static_cast<float>(ev.motion.x), static_cast<float>(ev.motion.y));
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      g_event_pointer[window_id] = ImVec2(static_cast<float>(ev.button.x), static_cast<float>(ev.button.y));
      if (ev.type == SDL_MOUSEBUTTONDOWN) {
        g_event_buttons[window_id] |= SDL_BUTTON(ev.button.button);
      } else {
        g_event_buttons[window_id] &= ~SDL_BUTTON(ev.button.button);
      }
      break;
    case SDL_WINDOWEVENT:
      if (ev.window.event == SDL_WINDOWEVENT_LEAVE || ev.window.event == SDL_WINDOWEVENT_CLOSE) {
        g_event_pointer.erase(window_id);
      }
      break;
    default:
      break;
  }
}

// Adds one native event to the input of the next frame.
void note_event(const SDL_Event& ev, Uint32 window_id, FrameInput& in) {
  note_pointer(ev, window_id);
  switch (ev.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      KeyTextEvent e;
      e.key = static_cast<int32_t>(ev.key.keysym.sym);
      e.down = ev.type == SDL_KEYDOWN;
      e.repeat = ev.key.repeat != 0;
      const Uint16 mod = ev.key.keysym.mod;
      e.mods = KeyMods{(mod & KMOD_CTRL) != 0, (mod & KMOD_SHIFT) != 0, (mod & KMOD_ALT) != 0, (mod & KMOD_GUI) != 0};
      if (e.down) in.keys_pressed.push_back(e.key);
      in.events.push_back(std::move(e));
      break;
    }
    case SDL_TEXTINPUT: {
      in.texts.emplace_back(ev.text.text);
      KeyTextEvent e;
      e.kind = KeyTextEvent::Kind::text;
      e.text = ev.text.text;
      in.events.push_back(std::move(e));
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
      in.buttons_pressed.push_back(ev.button.button);
      if (ev.button.clicks == 2) in.double_clicks.push_back(ev.button.button);
      break;
    case SDL_MOUSEBUTTONUP:
      in.buttons_released.push_back(ev.button.button);
      break;
    case SDL_MOUSEMOTION:
      in.pointer_moved = in.pointer_moved || ev.motion.xrel != 0 || ev.motion.yrel != 0;
      break;
    case SDL_MOUSEWHEEL:
      in.wheel_y += ev.wheel.preciseY;
      break;
    case SDL_DROPFILE:
      if (ev.drop.file != nullptr) {
        in.dropped_files.emplace_back(ev.drop.file);
        SDL_free(ev.drop.file);
      }
      break;
    case SDL_WINDOWEVENT:
      if (ev.window.windowID != window_id) break;
      if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) in.focus_events.push_back(true);
      if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) in.focus_events.push_back(false);
      break;
    default:
      break;
  }
}

bool is_button(const SDL_Event& ev) { return ev.type == SDL_MOUSEBUTTONDOWN || ev.type == SDL_MOUSEBUTTONUP; }

// Hands one event to the current ImGui context. The back end reads a key's modifiers from SDL's
// pumped state, which is already past the keys still queued: the A of a quick Ctrl+A came without
// Ctrl once SDL had read the Ctrl's release, and the field's select-all never happened. The
// modifiers the event itself carries are the ones it was typed with.
void feed_imgui(const SDL_Event& ev) {
  ImGui_ImplSDL2_ProcessEvent(&ev);
  if (ev.type != SDL_KEYDOWN && ev.type != SDL_KEYUP) return;
  ImGuiIO& io = ImGui::GetIO();
  const Uint16 mod = ev.key.keysym.mod;
  io.KeyShift = (mod & KMOD_SHIFT) != 0;
  io.KeyCtrl = (mod & KMOD_CTRL) != 0;
  io.KeyAlt = (mod & KMOD_ALT) != 0;
  io.KeySuper = (mod & KMOD_GUI) != 0;
}

// The window an input or window event belongs to; none for events of no window.
std::optional<Uint32> event_window(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return ev.key.windowID;
    case SDL_TEXTINPUT:
      return ev.text.windowID;
    case SDL_TEXTEDITING:
      return ev.edit.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return ev.button.windowID;
    case SDL_MOUSEMOTION:
      return ev.motion.windowID;
    case SDL_MOUSEWHEEL:
      return ev.wheel.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
      return ev.drop.windowID;
    case SDL_WINDOWEVENT:
      return ev.window.windowID;
    default:
      return std::nullopt;
  }
}

}  // namespace

void read_input_state(SDL_Window* window, FrameInput& in) {
  SDL_Keymod mods = SDL_GetModState();
  in.alt = (mods & KMOD_ALT) != 0;
  in.ctrl = (mods & KMOD_CTRL) != 0;
  in.shift = (mods & KMOD_SHIFT) != 0;
  in.command = (mods & KMOD_GUI) != 0;
  Uint32 flags = SDL_GetWindowFlags(window);
  in.focused = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
  int mx = 0;
  int my = 0;
  Uint32 held = SDL_GetMouseState(&mx, &my);
  in.buttons_held = static_cast<uint8_t>(held & 0x1f);
  if ((flags & SDL_WINDOW_MOUSE_FOCUS) != 0) {
    in.hover = {{static_cast<float>(mx), static_cast<float>(my)}};
  } else {
    in.hover.reset();
  }
  in.time = static_cast<double>(SDL_GetTicks64()) / 1000.0;
  WindowFacts& f = in.window;
  f.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
  f.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
  f.fullscreen = (flags & SDL_WINDOW_FULLSCREEN) != 0;
  int x = 0, y = 0, w = 0, h = 0, top = 0, left = 0, bottom = 0, right = 0;
  SDL_GetWindowPosition(window, &x, &y);
  SDL_GetWindowSize(window, &w, &h);
  f.inner = Rect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
  if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) == 0) {
    f.outer = Rect{static_cast<float>(x - left), static_cast<float>(y - top),
                   static_cast<float>(w + left + right), static_cast<float>(h + top + bottom)};
  } else {
    f.outer.reset();
  }
  SDL_DisplayMode mode;
  int display = SDL_GetWindowDisplayIndex(window);
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0) {
    f.monitor_size = {{static_cast<float>(mode.w), static_cast<float>(mode.h)}};
  } else {
    f.monitor_size.reset();  // a size from another monitor would misplace the mini player
  }
}

namespace {

// One frame of one window whose GL context and ImGui context are current.
void draw_window_frame(SDL_Window* window, GuiContext& ctx, const std::function<void(GuiContext&)>& update,
                       const std::array<float, 4>& clear, ExtraWindows* after_render) {
  follow_pointer(window);
  read_input_state(window, ctx.mutable_input());
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  {
    // The buttons are held as the events fed so far say, whatever SDL has pumped since.
    const Uint32 held = g_event_buttons[SDL_GetWindowID(window)];
    ImGuiIO& io = ImGui::GetIO();
    io.MouseDown[0] = (held & SDL_BUTTON_LMASK) != 0;
    io.MouseDown[1] = (held & SDL_BUTTON_RMASK) != 0;
    io.MouseDown[2] = (held & SDL_BUTTON_MMASK) != 0;
    ctx.mutable_input().buttons_held = static_cast<uint8_t>(held & 0x1f);
  }
  if (auto at = g_event_pointer.find(SDL_GetWindowID(window)); at != g_event_pointer.end()) {
    // The press of this frame happened there, wherever the pointer is now.
    ImGui::GetIO().MousePos = at->second;
    ctx.mutable_input().hover = {{at->second.x, at->second.y}};
  }
  ImGui::NewFrame();
  update(ctx);
  // The events were this frame's; the next frame starts empty.
  FrameInput& in = ctx.mutable_input();
  in.keys_pressed.clear();
  in.texts.clear();
  in.events.clear();
  in.buttons_pressed.clear();
  in.buttons_released.clear();
  in.double_clicks.clear();
  in.focus_events.clear();
  in.dropped_files.clear();
  in.pointer_moved = false;
  in.wheel_y = 0;
  ImGui::Render();
  int w = 0;
  int h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  glViewport(0, 0, w, h);
  // The main window keeps its last frame and may redraw only the video over it.
  if (after_render == nullptr || !gui_render_frame(*ImGui::GetDrawData(), w, h, clear)) {
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
  if (after_render != nullptr) after_render->after_main_render(w, h);
  SDL_GL_SwapWindow(window);
}

// The main window's frame, then the frames of the other windows it showed.
void draw_frame(ShellResources& r, GuiApp& app, GuiContext& ctx) {
  r.waker->frame_started();
  app.before_frame(ctx);
  r.extra->begin_main_frame();
  draw_window_frame(
      r.window, ctx, [&app](GuiContext& c) { app.update(c); }, app.clear_color(), r.extra.get());
  r.extra->draw_all([&app](SDL_Window* window, ImGuiContext*, GuiContext& c, const ExtraWindowDraw& draw) {
    draw_window_frame(window, c, draw, app.clear_color(), nullptr);
  });
}

// Whether the next queued event releases one of `keys`. ImGui reads keys as states: a key pressed
// and released between two frames (typed faster than frames are drawn) is never seen down, so its
// release waits for the frame after the press.
bool releases_one_of(const std::vector<SDL_Scancode>& keys) {
  if (keys.empty()) return false;
  SDL_Event next;
  if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1 || next.type != SDL_KEYUP) return false;
  return std::find(keys.begin(), keys.end(), next.key.keysym.scancode) != keys.end();
}

// Frames owed after input: ImGui settles hover and click state one frame after the event.
constexpr int kFramesAfterInput = 2;

}  // namespace

namespace {

// Runs `make`, a back end call that makes the font texture, with the atlas showing one white pixel:
// the back end then neither converts the atlas to four bytes a pixel nor uploads them.
template <class Make>
void with_stand_in_pixels(ImFontAtlas& atlas, Make make) {
  static unsigned int white = 0xFFFFFFFFu;
  unsigned int* const rgba = std::exchange(atlas.TexPixelsRGBA32, &white);
  const int w = std::exchange(atlas.TexWidth, 1), h = std::exchange(atlas.TexHeight, 1);
  make();
  atlas.TexPixelsRGBA32 = rgba;
  atlas.TexWidth = w;
  atlas.TexHeight = h;
}

}  // namespace

void create_font_texture(ImFontAtlas& atlas) {
  gui_frame_cache_invalidate();
  if (atlas.TexPixelsAlpha8 == nullptr || atlas.TexPixelsUseColors) {
    ImGui_ImplOpenGL3_CreateFontsTexture();
    return;
  }
  with_stand_in_pixels(atlas, [] { ImGui_ImplOpenGL3_CreateFontsTexture(); });
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(atlas.TexID));
  GLint bound = 0, unpack_row = 0, unpack_align = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpack_row);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack_align);
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas.TexWidth, atlas.TexHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
               atlas.TexPixelsAlpha8);
  // Sampled as a four-byte texture would be: white, with the coverage as alpha.
  const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row);
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_align);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  // The atlas stays built (glyphs and their places); only its pixels go.
  atlas.ClearTexData();
}

void create_objects_for_shared_fonts(ImFontAtlas& atlas) {
  with_stand_in_pixels(atlas, [] { ImGui_ImplOpenGL3_CreateDeviceObjects(); });
}

namespace {

// Windowed geometry of the windows the shell made cover their screen itself, by window id.
std::unordered_map<Uint32, SDL_Rect> g_windowed_geometry;

}  // namespace

void GuiContext::set_fullscreen(bool on) const {
  if (window_ == nullptr) return;
  const Uint32 id = SDL_GetWindowID(window_);
  if (auto saved = g_windowed_geometry.find(id); saved != g_windowed_geometry.end()) {
    if (on) return;
    SDL_SetWindowSize(window_, saved->second.w, saved->second.h);
    SDL_SetWindowPosition(window_, saved->second.x, saved->second.y);
    g_windowed_geometry.erase(saved);
    return;
  }
  if (has_window_manager(window_)) {
    SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    return;
  }
  // Without a window manager nobody answers the fullscreen request, yet SDL would report the
  // screen's size for a window that keeps its own: the window covers the screen itself instead.
  SDL_Rect screen;
  if (!on || SDL_GetDisplayBounds(std::max(SDL_GetWindowDisplayIndex(window_), 0), &screen) != 0) return;
  SDL_Rect windowed{};
  SDL_GetWindowPosition(window_, &windowed.x, &windowed.y);
  SDL_GetWindowSize(window_, &windowed.w, &windowed.h);
  g_windowed_geometry[id] = windowed;
  SDL_SetWindowPosition(window_, screen.x, screen.y);
  SDL_SetWindowSize(window_, screen.w, screen.h);
}

void GuiContext::begin_system_move_resize(int edge_x, int edge_y, std::pair<float, float> pressed_at) const {
  if (window_ == nullptr) return;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  const float press_x = static_cast<float>(x) + pressed_at.first;
  const float press_y = static_cast<float>(y) + pressed_at.second;
  if (wm_begin_move_resize(window_, edge_x, edge_y, static_cast<int>(std::lround(press_x)),
                           static_cast<int>(std::lround(press_y)))) {
    // The manager has the button now: from the next frame the window sees it up.
    g_event_buttons[SDL_GetWindowID(window_)] &= ~SDL_BUTTON_LMASK;
    ++g_releases_to_drop;
    return;
  }
  g_pointer_follows[SDL_GetWindowID(window_)] =
      PointerFollow{edge_x, edge_y, press_x, press_y,
                    Rect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)}};
}

rt::Status run_gui_shell(std::string_view app_name, const WindowOptions& options,
                         const AppCreator& create) {
  ShellResources r;
  // Window ids start again with a new video subsystem: nothing of an earlier shell's pointer counts.
  g_event_pointer.clear();
  g_event_buttons.clear();
  g_pointer_follows.clear();
  g_releases_to_drop = 0;
  g_windowed_geometry.clear();
  if (auto st = open_window(app_name, options, r); !st) return st;
  GuiContext ctx(r.imgui, r.window, r.waker);
  ctx.set_extra_windows(r.extra.get());
  std::unique_ptr<GuiApp> app = create(ctx);
  if (!options.focus_on_create) map_without_focus(r.window);

  const Uint32 window_id = SDL_GetWindowID(r.window);
  int frames_owed = kFramesAfterInput;
  bool quit = false;
  while (!quit) {
    SDL_Event ev;
    bool have = false;
    if (frames_owed > 0) {
      have = SDL_PollEvent(&ev) == 1;
    } else {
      int64_t at = r.waker->repaint_at();
      if (at == kNoRepaint) {
        have = SDL_WaitEvent(&ev) == 1;
      } else {
        int64_t wait_ms = (at - now_ns() + 999'999) / 1'000'000;
        if (wait_ms > 0) {
          have = SDL_WaitEventTimeout(&ev, static_cast<int>(std::min<int64_t>(wait_ms, 1 << 30))) == 1;
        } else {
          // A repaint already due must not skip the queue: when frames take longer than the
          // repaint interval (playback on a slow machine), no input would ever be read.
          have = SDL_PollEvent(&ev) == 1;
        }
      }
    }
    std::vector<SDL_Scancode> pressed;  // keys that went down in this batch of events
    while (have) {
      if (ev.type == SDL_MOUSEBUTTONUP && ev.button.button == SDL_BUTTON_LEFT && g_releases_to_drop > 0) {
        --g_releases_to_drop;
        have = SDL_PollEvent(&ev) == 1;
        continue;
      }
      if (ev.type == SDL_KEYDOWN) pressed.push_back(ev.key.keysym.scancode);
      auto other = event_window(ev);
      auto target = other && *other != window_id ? r.extra->target_of(*other) : std::nullopt;
      if (target) {
        // An event of another window goes to that window's ImGui context and input.
        ImGui::SetCurrentContext(target->imgui);
        feed_imgui(ev);
        ImGui::SetCurrentContext(r.imgui);
        note_event(ev, *other, *target->input);
        frames_owed = kFramesAfterInput;
        have = !is_button(ev) && !releases_one_of(pressed) && SDL_PollEvent(&ev) == 1;
        continue;
      }
      feed_imgui(ev);
      note_event(ev, window_id, ctx.mutable_input());
      if (ev.type == SDL_QUIT) {
        quit = true;
      } else if (ev.type == SDL_WINDOWEVENT && ev.window.windowID == window_id &&
                 ev.window.event == SDL_WINDOWEVENT_CLOSE) {
        quit = true;
      } else if (ev.type == r.wake_type) {
        if (ev.user.code == kWakeFrame) frames_owed = std::max(frames_owed, 1);
      } else {
        frames_owed = kFramesAfterInput;
      }
      // One press or release a frame, seen where it happened: the events after it wait for the
      // next frame, so a quick click is neither merged away nor moved by the motion after it.
      have = !is_button(ev) && !releases_one_of(pressed) && SDL_PollEvent(&ev) == 1;
    }
    if (quit) break;
    if (r.waker->take_due_repaint()) frames_owed = std::max(frames_owed, 1);
    if (frames_owed > 0) {
      --frames_owed;
      draw_frame(r, *app, ctx);
    }
  }
  r.extra->close_all();
  app->on_exit();
  app.reset();  // before the GL context goes: the application may own textures
  return {};
}

}  // namespace velmora_anime::platform
