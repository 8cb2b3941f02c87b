// One frame of Home and of My List with 500 titles, from ImGui's new frame to its draw data
// (rendering excluded), beside an empty frame as the floor. Goal: well under 4 ms a frame.

#include "ui/pages/home.hpp"
#include "ui/pages/my_list.hpp"
#include "ui/theme.hpp"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace velmora_anime::ui {
namespace {

class Context {
 public:
  Context() {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a settings file, no window state saved by one run can change the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1400, 880);
    apply_theme();
    unsigned char* px = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  ~Context() { ImGui::DestroyContext(ctx_); }

  template <class F>
  void frame(F&& page) {
    ImGuiIO& io = ImGui::GetIO();
    // A fixed time step and mouse position give each frame the same input. The pointer lies inside
    // the 1400 x 880 display, so hover tests take part in the cost.
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(400, 500);
    ImGui::NewFrame();
    ui_zoom_for_screen();
    // Position and size apply to the next Begin, so both must be set before it.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    page();
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }

 private:
  ImGuiContext* ctx_;
};

// The early rows hold pointers into shows: shows must not grow or be reallocated once they are
// made, and a copied Data would still point into the original.
struct Data {
  std::vector<Anime> shows;
  std::vector<WatchProgress> history;
  std::vector<ReleaseRow> early;
  std::unordered_set<uint32_t> ids;
  explicit Data(size_t n) {
    // The remainders vary the rows in a repeatable way. For i = 0 the show has id 1, 12 episodes,
    // FINISHED and no next airing; for i = 1 it has id 2, 13 episodes, RELEASING and next_airing
    // {4, 1'800'000'600, 0}.
    for (uint32_t i = 0; i < n; ++i) {
      Anime a;
      a.id = i + 1;
      a.title.english = "Show number " + std::to_string(i + 1);
      a.title.romaji = "Bangumi " + std::to_string(i + 1);
      a.episodes = 12 + i % 13;
      a.average_score = 60 + i % 40;
      a.format = "TV";
      a.status = i % 3 ? "RELEASING" : "FINISHED";
      a.genres = {"Action", "Drama", "Fantasy"};
      if (i % 2) a.next_airing = AiringSchedule{3 + i % 9, 1'800'000'000 + i * 600, 0};
      a.description = "A story told over many episodes, with a long synopsis that the hero cuts to size.";
      shows.push_back(std::move(a));
      ids.insert(i + 1);
    }
    for (uint32_t i = 0; i < n; ++i) {
      WatchProgress w;
      w.anime_id = shows[i].id;
      w.episode = 1 + i % 6;
      w.position_secs = 300;
      w.duration_secs = 1440;
      w.completed = i % 4 == 0;
      w.updated_at = 1'790'000'000 + i;
      w.anime = shows[i];
      history.push_back(std::move(w));
    }
    // Every fifth show gets a row, 100 of 500. This comes after the first loop because push_back
    // there may move the shows.
    for (size_t i = 0; i < n; i += 5) early.push_back(ReleaseRow{&shows[i], 4, 1'790'000'000});
  }
};

void BM_EmptyFrame(benchmark::State& state) {
  Context c;
  for (auto _ : state) c.frame([] {});
}

void BM_HomeFrame(benchmark::State& state) {
  Context c;
  Data d(500);
  HomeInputs in;
  // The inputs point into d, so d has to outlive the loop.
  in.trending = &d.shows;
  in.seasonal = &d.shows;
  in.airing = &d.shows;
  in.history = d.history;
  in.latest = d.early;
  in.my_list_ids = &d.ids;
  in.title_language = "English";
  in.audio_label = "Japanese (Sub)";
  in.now = 1'790'000'000;
  size_t hero = 0;
  for (auto _ : state) c.frame([&] { home_page(in, hero); });
}

void BM_MyListFrame(benchmark::State& state) {
  Context c;
  Data d(500);
  MyListInputs in;
  in.my_list = d.shows;
  in.history = d.history;
  in.early = d.early;
  in.title_language = "English";
  in.now = 1'790'000'000;
  // One view serves all frames, so what the page keeps in it carries over; a new view per frame
  // would measure first frames only.
  MyListView view;
  for (auto _ : state) c.frame([&] { my_list_page(in, view); });
}

// The row cache key alone: computed twice a frame, so it bounds what the cache saves.
void BM_MyListFingerprint(benchmark::State& state) {
  Data d(500);
  MyListView view;
  for (auto _ : state) benchmark::DoNotOptimize(my_list_fingerprint(view, "English", d.shows, d.history, d.early));
}

// Times print in microseconds, so the 4 ms goal reads as 4000.
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HomeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MyListFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MyListFingerprint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora_anime::ui
