#pragma once
// The fonts of a GUI context made again when what it draws changes: its zoom, its system scale,
// or a family drawn at a size not rasterised yet (`wanted_fonts`). A set takes about half a second
// to rasterise, so a thread of its own makes them, one at a time and always the latest wanted, and
// the GUI thread installs each between frames; until then the installed set draws, scaled.

#include "platform/thread_start.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace velmora_anime::ui {

class ZoomFonts {
 public:
  // The thread starts when the first set is wanted, through `start`.
  explicit ZoomFonts(platform::ThreadStarter start = platform::start_std_thread);
  ~ZoomFonts();  // waits for a set being made; a set made and not installed is dropped
  ZoomFonts(const ZoomFonts&) = delete;
  ZoomFonts& operator=(const ZoomFonts&) = delete;

  // GUI thread, between frames, in the context whose fonts apply_theme set up, with its GL back
  // end: installs the latest set the thread made (into the same atlas, so that contexts sharing it
  // draw with it too, its texture made here), and asks for another when the installed set is not
  // the one wanted. True when the installed set is the one wanted. `made` is called on the thread
  // each time a set is made (to ask for a frame); the first call's is kept. Without the thread
  // (the system refused it) the installed set stays.
  bool update(const std::function<void()>& made = {});

 private:
  struct Shared;
  platform::ThreadStarter start_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
  bool refused_ = false;
};

}  // namespace velmora_anime::ui
