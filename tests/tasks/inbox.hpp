// What the task bodies under test send back to the interface, collected for the tests to read.
#pragma once

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "rt/mpsc.hpp"
#include "tasks/ui_message.hpp"

namespace velmora_anime::test_tasks {

struct Inbox {
  rt::mpsc::UnboundedReceiver<UiMessage> rx;
  UiSender ui;
  Inbox() {
    auto [tx, r] = rt::mpsc::unbounded_channel<UiMessage>();
    rx = std::move(r);
    ui = UiSender{std::move(tx), [] {}};
  }
  std::vector<UiMessage> drain() {
    std::vector<UiMessage> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The one message a task sent, of kind M.
  template <class M>
  M only() {
    auto all = drain();
    EXPECT_EQ(all.size(), 1u);
    if (all.size() != 1 || !std::holds_alternative<M>(all[0])) {
      ADD_FAILURE() << "expected one message of the asked kind";
      return M{};
    }
    return std::get<M>(std::move(all[0]));
  }
};

}  // namespace velmora_anime::test_tasks
