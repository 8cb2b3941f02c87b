#pragma once
// The application reaches the shell's page and history types by their plain names.

#include "ui/page.hpp"

namespace velmora_anime {

using ui::HomeSection;
using ui::Navigation;
using ui::Page;
using ui::same_page;

}  // namespace velmora_anime
