#pragma once
// How the AniList background tasks report to the frame loop. The application wires `send` to its
// UI message channel and `repaint` to the GUI's repaint request; either may be empty.

#include <functional>
#include <utility>

namespace velmora_anime::anilist {

// How a background task reports: send one message to the frame loop, then ask for a repaint.
template <class Message>
struct Reporter {
  std::function<void(Message)> send;
  std::function<void()> repaint;

  void report(Message m) const {
    if (send) send(std::move(m));
    if (repaint) repaint();
  }
};

}  // namespace velmora_anime::anilist
