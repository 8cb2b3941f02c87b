#pragma once
// A real SDL window with a GL 3.3 context and its own ImGui context, for screenshot tests: draws
// frames with the pointer away, reads the last one back, and writes it to the build folder's
// screens/ as a PNG. Needs an X display. Header-only, like the headless harness.

#include "ui/theme.hpp"

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora_anime::testing {

struct Pixels {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;  // top row first
  std::array<int, 3> at(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

class GlWindow {
 public:
  GlWindow(int w, int h) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("velmora-screens", 0, 0, w, h, SDL_WINDOW_OPENGL);
    if (window_ == nullptr) return;
    gl_ = SDL_GL_CreateContext(window_);
    SDL_GL_MakeCurrent(window_, gl_);
    ctx_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplSDL2_InitForOpenGL(window_, gl_);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    ui::apply_theme();
  }
  ~GlWindow() {
    if (ctx_ != nullptr) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext(ctx_);
    }
    if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;
  bool ok() const { return ctx_ != nullptr; }

  // Draws `frames` frames of `body` and reads the last one back.
  template <class F>
  Pixels draw(F&& body, int frames = 4) {
    Pixels px;
    for (int i = 0; i < frames; ++i) {
      SDL_Event ev;
      while (SDL_PollEvent(&ev) == 1) ImGui_ImplSDL2_ProcessEvent(&ev);
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL2_NewFrame();
      ImGui::NewFrame();
      ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
      ui::ui_zoom_for_screen();
      body();
      ImGui::Render();
      SDL_GL_GetDrawableSize(window_, &px.w, &px.h);
      glViewport(0, 0, px.w, px.h);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      if (i + 1 == frames) {
        std::vector<uint8_t> flipped(static_cast<size_t>(px.w) * px.h * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, px.w, px.h, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
        px.rgba.resize(flipped.size());
        for (int y = 0; y < px.h; ++y) {
          std::copy_n(&flipped[static_cast<size_t>(px.h - 1 - y) * px.w * 4], px.w * 4,
                      &px.rgba[static_cast<size_t>(y) * px.w * 4]);
        }
      }
      SDL_GL_SwapWindow(window_);
    }
    return px;
  }

 private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
};

inline void save_png(const Pixels& px, const std::string& name) {
  // Run by hand the binary may lack the variable ctest sets: write next to where it runs.
  const char* root = std::getenv("VELMORA_BINARY_DIR");
  std::filesystem::path dir =
      (root != nullptr && *root != '\0' ? std::filesystem::path(root) : std::filesystem::current_path()) / "screens";
  std::filesystem::create_directories(dir);
  ASSERT_NE(stbi_write_png((dir / (name + ".png")).c_str(), px.w, px.h, 4, px.rgba.data(), px.w * 4), 0) << name;
}

}  // namespace velmora_anime::testing
