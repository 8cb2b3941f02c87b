/*
 * Each function hands out one shared object, created on its first call.
 */
#include "ui/font_families.hpp"

namespace velmora_anime {

FontFamily& bold_font_family() {
  static FontFamily f{"bold"};
  return f;
}
FontFamily& semibold_font_family() {
  static FontFamily f{"semibold"};
  return f;
}

}  // namespace velmora_anime
