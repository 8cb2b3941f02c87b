#include "ui/zoom_fonts.hpp"

#include "platform/gui_shell.hpp"
#include "ui/font_bake.hpp"
#include "ui/theme.hpp"

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace velmora_anime::ui {

struct ZoomFonts::Shared {
  std::mutex mu;
  std::condition_variable wanted_changed;
  // All guarded by mu.
  bool ending = false;
  std::optional<FontRequest> wanted;  // asked for and not yet begun
  platform::FontFiles found;          // the faces of the installed set, which every set is made of
  std::optional<FontRequest> asked;   // the latest asked for, until the GUI thread takes it made
  ImFontAtlas* made = nullptr;        // the latest set made and not taken yet
  FontSet made_set;
};

ZoomFonts::ZoomFonts(platform::ThreadStarter start) : start_(std::move(start)), shared_(std::make_shared<Shared>()) {}

ZoomFonts::~ZoomFonts() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->ending = true;
  }
  shared_->wanted_changed.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
  std::lock_guard lock(shared_->mu);
  if (shared_->made != nullptr) IM_DELETE(shared_->made);
}

bool ZoomFonts::update(const std::function<void()>& made) {
  const std::optional<FontRequest> now = installed_fonts();
  if (!now) return false;
  FontRequest want = wanted_fonts();
  ImFontAtlas* atlas = nullptr;
  FontSet set;
  {
    std::lock_guard lock(shared_->mu);
    atlas = std::exchange(shared_->made, nullptr);
    if (atlas != nullptr) {
      set = std::move(shared_->made_set);
      if (shared_->asked == set.made_for) shared_->asked.reset();
    }
  }
  // A set made for what is drawn no more (the zoom went back) is dropped when the installed one fits.
  if (atlas != nullptr && *now == want && set.made_for != want) {
    IM_DELETE(atlas);
    atlas = nullptr;
  }
  if (atlas != nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    // In place: every other window's context shares this atlas and keeps drawing with it.
    swap_atlas_contents(*io.Fonts, *atlas);
    platform::create_font_texture(*io.Fonts);
    IM_DELETE(atlas);
    install_font_set(std::move(set));
    want = wanted_fonts();
  }
  if (installed_fonts() == want) return true;
  if (!thread_ && !refused_) {
    thread_ = platform::try_start_thread(start_, [shared = shared_, made] {
      for (;;) {
        FontRequest request;
        platform::FontFiles found;
        {
          std::unique_lock lock(shared->mu);
          shared->wanted_changed.wait(lock, [&] { return shared->ending || shared->wanted; });
          if (shared->ending) return;
          request = *std::exchange(shared->wanted, std::nullopt);
          found = shared->found;
        }
        auto* atlas = IM_NEW(ImFontAtlas)();
        FontSet set = bake_fonts(*atlas, found, request);
        {
          std::lock_guard lock(shared->mu);
          if (shared->made != nullptr) IM_DELETE(shared->made);
          shared->made = atlas;
          shared->made_set = std::move(set);
        }
        if (made) made();
      }
    });
    refused_ = !thread_;
  }
  if (refused_) return false;
  {
    std::lock_guard lock(shared_->mu);
    // Asked for already: waiting, being made, or made and not taken yet.
    if (shared_->asked == want) return false;
    shared_->wanted = shared_->asked = want;
    shared_->found = installed_font_set()->found;
  }
  shared_->wanted_changed.notify_all();
  return false;
}

}  // namespace velmora_anime::ui
