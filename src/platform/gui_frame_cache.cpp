#include "platform/gui_frame_cache.hpp"

#include <epoxy/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora_anime::platform {

namespace {

struct LiveCallback {
  GuiDrawCallback callback;
  GuiLiveSignature signature;
};
// GUI thread only.
std::vector<LiveCallback>& live_callbacks() {
  static std::vector<LiveCallback> v;
  return v;
}

std::atomic<uint64_t> g_generation{0};

// The kept picture of the main window and the draw data it was drawn from. GUI thread only.
struct Kept {
  SDL_GLContext context = nullptr;  // the context the objects below belong to
  GLuint tex = 0, fbo = 0;
  int width = 0, height = 0;
  bool failed = false;
  bool valid = false;
  uint64_t generation = 0;
  std::vector<uint8_t> data, scratch;  // the last frame's and this frame's draw data, flattened
  GuiFrameCacheStats stats;
};
Kept& kept() {
  static Kept k;
  return k;
}

void append(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// One command as flattened; no padding, so equal commands give equal bytes.
struct CmdRecord {
  float clip[4];
  uint64_t texture, callback, signature;
  uint32_t vtx_offset, idx_offset, elements, pad;
};
static_assert(sizeof(CmdRecord) == 56);

struct Flattened {
  int live = 0;                 // live callbacks met
  bool unknown = false;         // a callback that is neither live nor the state reset
  int live_list = -1, live_cmd = -1;
};

Flattened flatten(const ImDrawData& d, int width, int height, const std::array<float, 4>& clear,
                  std::vector<uint8_t>& out) {
  Flattened f;
  out.clear();
  const float head[] = {d.DisplayPos.x, d.DisplayPos.y, d.DisplaySize.x, d.DisplaySize.y, d.FramebufferScale.x,
                        d.FramebufferScale.y, clear[0], clear[1], clear[2], clear[3], float(width), float(height)};
  append(out, head, sizeof head);
  for (int n = 0; n < d.CmdListsCount; ++n) {
    const ImDrawList& l = *d.CmdLists[n];
    const uint32_t sizes[3] = {uint32_t(l.VtxBuffer.Size), uint32_t(l.IdxBuffer.Size), uint32_t(l.CmdBuffer.Size)};
    append(out, sizes, sizeof sizes);
    append(out, l.VtxBuffer.Data, size_t(l.VtxBuffer.Size) * sizeof(ImDrawVert));
    append(out, l.IdxBuffer.Data, size_t(l.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (int i = 0; i < l.CmdBuffer.Size; ++i) {
      const ImDrawCmd& c = l.CmdBuffer[i];
      CmdRecord r{};
      std::memcpy(r.clip, &c.ClipRect, sizeof r.clip);
      r.texture = uint64_t(reinterpret_cast<uintptr_t>(c.TextureId));
      r.callback = uint64_t(reinterpret_cast<uintptr_t>(c.UserCallback));
      r.vtx_offset = c.VtxOffset;
      r.idx_offset = c.IdxOffset;
      r.elements = c.ElemCount;
      if (c.UserCallback != nullptr && c.UserCallback != ImDrawCallback_ResetRenderState) {
        const auto& live = live_callbacks();
        const auto it = std::find_if(live.begin(), live.end(),
                                     [&](const LiveCallback& cb) { return cb.callback == c.UserCallback; });
        if (it != live.end()) {
          r.signature = it->signature(c);
          ++f.live;
          f.live_list = n;
          f.live_cmd = i;
        } else {
          r.signature = uint64_t(reinterpret_cast<uintptr_t>(c.UserCallbackData));
          f.unknown = true;
        }
      }
      append(out, &r, sizeof r);
    }
  }
  return f;
}

// The rectangle lies on whole pixels: the toolkit's scissor (truncating) and the callback's
// (rounding) then cover the same pixels.
bool on_pixels(const ImDrawData& d, const ImVec4& r) {
  const float v[4] = {(r.x - d.DisplayPos.x) * d.FramebufferScale.x, (r.y - d.DisplayPos.y) * d.FramebufferScale.y,
                      (r.z - d.DisplayPos.x) * d.FramebufferScale.x, (r.w - d.DisplayPos.y) * d.FramebufferScale.y};
  return std::all_of(v, v + 4, [](float x) { return std::abs(x - std::round(x)) < 1e-3f; });
}

bool covers_display(const ImDrawData& d, const ImVec4& r) {
  return r.x <= d.DisplayPos.x + 1 && r.y <= d.DisplayPos.y + 1 && r.z >= d.DisplayPos.x + d.DisplaySize.x - 1 &&
         r.w >= d.DisplayPos.y + d.DisplaySize.y - 1;
}

void drop_objects(Kept& k) {
  if (k.fbo != 0) glDeleteFramebuffers(1, &k.fbo);
  if (k.tex != 0) glDeleteTextures(1, &k.tex);
  k.fbo = k.tex = 0;
  k.width = k.height = 0;
  k.valid = false;
}

// The kept picture at this size; false when it cannot be had.
bool prepare(Kept& k, int width, int height) {
  const SDL_GLContext context = SDL_GL_GetCurrentContext();
  if (k.context != context) {
    // Another context's names mean nothing here; the old context took its objects with it.
    k.fbo = k.tex = 0;
    k.width = k.height = 0;
    k.valid = false;
    k.failed = false;
    k.context = context;
  }
  if (k.failed) return false;
  if (k.fbo != 0 && k.width == width && k.height == height) return true;
  drop_objects(k);
  GLint bound_tex = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound_tex);
  glGenTextures(1, &k.tex);
  glBindTexture(GL_TEXTURE_2D, k.tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, GLuint(bound_tex));
  glGenFramebuffers(1, &k.fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, k.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, k.tex, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) {
    drop_objects(k);
    k.failed = true;
    return false;
  }
  k.width = width;
  k.height = height;
  return true;
}

// Only the commands drawn over the live callback remain, clipped to its rectangle; those under
// it and the ones beside it are in the kept picture already.
void keep_live_part(ImDrawData& d, const Flattened& f) {
  const ImVec4 live = d.CmdLists[f.live_list]->CmdBuffer[f.live_cmd].ClipRect;
  for (int n = 0; n < d.CmdListsCount; ++n) {
    ImVector<ImDrawCmd>& cmds = d.CmdLists[n]->CmdBuffer;
    for (int i = 0; i < cmds.Size; ++i) {
      ImDrawCmd& c = cmds[i];
      if (c.UserCallback != nullptr) continue;
      const bool over = n > f.live_list || (n == f.live_list && i > f.live_cmd);
      ImVec4 r = c.ClipRect;
      if (over) {
        r = {std::max(r.x, live.x), std::max(r.y, live.y), std::min(r.z, live.z), std::min(r.w, live.w)};
      }
      c.ClipRect = over && r.z > r.x && r.w > r.y ? r : ImVec4(0, 0, 0, 0);
    }
  }
}

// Drops the commands drawn before the live callback inside its rectangle: it paints over them
// opaquely (a full window's background under a picture that fills it).
void drop_hidden_part(ImDrawData& d, const Flattened& f) {
  const ImVec4 live = d.CmdLists[f.live_list]->CmdBuffer[f.live_cmd].ClipRect;
  for (int n = 0; n <= f.live_list; ++n) {
    ImVector<ImDrawCmd>& cmds = d.CmdLists[n]->CmdBuffer;
    for (int i = 0; i < cmds.Size && (n < f.live_list || i < f.live_cmd); ++i) {
      ImDrawCmd& c = cmds[i];
      const ImVec4 r = c.ClipRect;
      if (c.UserCallback == nullptr && r.x >= live.x && r.y >= live.y && r.z <= live.z && r.w <= live.w)
        c.ClipRect = ImVec4(0, 0, 0, 0);
    }
  }
}

void copy_to_window(const Kept& k) {
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, k.fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBlitFramebuffer(0, 0, k.width, k.height, 0, 0, k.width, k.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

void gui_register_live_callback(GuiDrawCallback callback, GuiLiveSignature signature) {
  auto& live = live_callbacks();
  for (const LiveCallback& l : live)
    if (l.callback == callback) return;
  live.push_back({callback, signature});
}

void gui_frame_cache_invalidate() { g_generation.fetch_add(1, std::memory_order_relaxed); }

bool gui_render_frame(ImDrawData& d, int width, int height, const std::array<float, 4>& clear) {
  Kept& k = kept();
  if (width <= 0 || height <= 0) return false;
  const uint64_t generation = g_generation.load(std::memory_order_relaxed);
  const Flattened f = flatten(d, width, height, clear, k.scratch);
  if (f.live == 1 && covers_display(d, d.CmdLists[f.live_list]->CmdBuffer[f.live_cmd].ClipRect)) {
    // The picture fills the window: nothing of the interface would be spared, and the copy would
    // cost a frame's worth of pixels.
    k.valid = false;
    drop_hidden_part(d, f);
    return false;
  }
  if (!prepare(k, width, height)) return false;
  const bool live_only = k.valid && k.generation == generation && f.live == 1 && !f.unknown &&
                         on_pixels(d, d.CmdLists[f.live_list]->CmdBuffer[f.live_cmd].ClipRect) &&
                         k.scratch == k.data;
  glBindFramebuffer(GL_FRAMEBUFFER, k.fbo);
  glViewport(0, 0, width, height);
  if (live_only) {
    keep_live_part(d, f);
    ++k.stats.live_only;
  } else {
    glDisable(GL_SCISSOR_TEST);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    std::swap(k.data, k.scratch);
    k.generation = generation;
    k.valid = true;
    ++k.stats.whole;
  }
  ImGui_ImplOpenGL3_RenderDrawData(&d);
  copy_to_window(k);
  return true;
}

GuiFrameCacheStats gui_frame_cache_stats() { return kept().stats; }

}  // namespace velmora_anime::platform
