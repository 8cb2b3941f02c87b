/*
 * Draws the player's controls straight into the toolkit's draw list and turns pointer input into
 * responses. The button, chip and menu row first claim a click area, which yields their rectangle
 * and hover state, and then paint into that rectangle. Icons are described in a unit square around
 * their centre and scaled to the box, with filled shapes going through vp_polygon, which splits
 * outlines the toolkit cannot fill. Layout sizes are in points and drawing positions in toolkit
 * units, so conversions by pt and by the zoom appear wherever the two meet. vp_begin_full_window
 * leaves style changes in force that vp_end_full_window takes back.
 */
#include "player_view/player_widgets.hpp"

#include "ui/widget_kit.hpp"
#include "ui/widget_memory.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora_anime::vplayer {
namespace {

using ui::pt;

constexpr Rgba kPlayerWidgetsText{244, 244, 247};

ImVec2 centre(ImVec2 a, ImVec2 b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

// Counts code points in UTF-8 by skipping continuation bytes, those of the form 10xxxxxx. An "é"
// stored as two bytes counts once.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Twice the signed area of the triangle o, a, b. Its sign tells which way the path turns, and zero
// means the three points lie on one line.
float cross(ImVec2 o, ImVec2 a, ImVec2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Walks the corners and requires every turn to go the same way, whichever way that is. The index
// wraps round, so the corners at the closing edge are tested too.
bool is_convex(const std::vector<ImVec2>& p) {
  int sign = 0;
  const size_t n = p.size();
  for (size_t i = 0; i < n; ++i) {
    const float c = cross(p[i], p[(i + 1) % n], p[(i + 2) % n]);
    // A nearly straight corner or a repeated point has no reliable direction, so it neither sets
    // nor breaks the common sign.
    if (std::abs(c) < 1e-6f) continue;
    const int s = c > 0 ? 1 : -1;
    if (sign != 0 && s != sign) return false;
    sign = s;
  }
  return true;
}

// Multiplying by the winding lets one test serve both point orders. Points on an edge count as
// inside, so a corner that merely touches a candidate ear blocks it.
bool inside_triangle(ImVec2 p, ImVec2 a, ImVec2 b, ImVec2 c, float winding) {
  return cross(a, b, p) * winding >= 0 && cross(b, c, p) * winding >= 0 && cross(c, a, p) * winding >= 0;
}

// Ear clipping: the toolkit fills only convex shapes.
std::vector<int> triangulate(const std::vector<ImVec2>& p) {
  // Holds the corners not yet cut off, as indices into p. The result uses the same indices, three
  // per triangle, so the vertices need not be copied.
  std::vector<int> idx(p.size());
  for (size_t i = 0; i < p.size(); ++i) idx[i] = int(i);
  float area = 0;
  // The sum is twice the polygon's signed area. For the square (0,0), (1,0), (1,1), (0,1) the
  // terms are 0, 1, 1, 0, so the area is 2 and the winding is 1.
  for (size_t i = 0; i < p.size(); ++i) area += cross({0, 0}, p[i], p[(i + 1) % p.size()]);
  const float winding = area >= 0 ? 1.0f : -1.0f;
  std::vector<int> tris;
  // An upper bound on the passes. Each pass removes one corner or leaves the loop, so a normal
  // polygon ends long before it is used up.
  size_t guard = idx.size() * idx.size();
  while (idx.size() > 3 && guard-- > 0) {
    bool clipped = false;
    for (size_t i = 0; i < idx.size(); ++i) {
      const int a = idx[(i + idx.size() - 1) % idx.size()], b = idx[i], c = idx[(i + 1) % idx.size()];
      if (cross(p[a], p[b], p[c]) * winding <= 0) continue;  // reflex or flat corner
      bool ear = true;
      for (int o : idx) {
        if (o != a && o != b && o != c && inside_triangle(p[o], p[a], p[b], p[c], winding)) {
          ear = false;
          break;
        }
      }
      if (!ear) continue;
      // Cutting the ear removes its middle corner b, and the search restarts because the
      // neighbours' angles have changed. A polygon of n corners ends as n - 2 triangles.
      tris.insert(tris.end(), {a, b, c});
      idx.erase(idx.begin() + long(i));
      clipped = true;
      break;
    }
    if (!clipped) break;  // not a simple polygon: fill what was found
  }
  if (idx.size() == 3) tris.insert(tris.end(), {idx[0], idx[1], idx[2]});
  return tris;
}

void centred_text(ImDrawList* dl, ImVec2 c, float size_units, std::string_view text, Rgba col) {
  // The font is chosen by its size in points while measuring and drawing use toolkit units, hence
  // the division by the zoom. The end pointer is passed along because a string_view need not end
  // in a null byte.
  ImFont* font = ui::family_font(ui::Family::Proportional, size_units / ui::current_zoom());
  const ImVec2 e = font->CalcTextSizeA(size_units, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  dl->AddText(font, size_units, {c.x - e.x * 0.5f, c.y - e.y * 0.5f}, col.u32(), text.data(), text.data() + text.size());
}

}  // namespace

Rgba vp_colour_scaled(Rgba c, float k) {
  // The clamp must come before the cast, since converting a float outside the byte's range is
  // undefined. A negative factor gives 0.
  auto ch = [k](uint8_t v) { return static_cast<uint8_t>(std::clamp(std::round(float(v) * k), 0.0f, 255.0f)); };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

float vp_icon_stroke(ImVec2 min, ImVec2 max) {
  const float e = std::min(max.x - min.x, max.y - min.y) * 0.5f;
  // At zoom 1 a box 28 units wide has e = 14 and a stroke of 2.24. A 16-unit box would get 1.28,
  // so the minimum of 1.6 points applies and small icons stay readable.
  return std::max(0.16f * e, pt(1.6f));
}

void vp_paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, int icon, Rgba col) {
  const ImVec2 c = centre(min, max);
  const float e = std::min(max.x - min.x, max.y - min.y) * 0.5f;
  const float s = vp_icon_stroke(min, max);
  const ImU32 k = col.u32();
  // Maps icon coordinates, -1 to 1 with y pointing down, into the box. For a box from 0 to 40,
  // P(0.5, -0.5) is (30, 10). Using the smaller side for both axes keeps icons undistorted in
  // oblong boxes.
  auto P = [&](float x, float y) { return ImVec2(c.x + x * e, c.y + y * e); };
  auto stroke = [&](std::initializer_list<ImVec2> pts) {
    std::vector<ImVec2> v(pts);
    dl->AddPolyline(v.data(), int(v.size()), k, 0, s);
  };
  // The centre is already in toolkit units while the radius is in icon units. The arc's first
  // point is returned so that an arrowhead can be attached to it.
  auto stroke_arc = [&](ImVec2 cc, float r, float a0, float a1, int n) {
    auto pts = vp_arc_points(cc, r * e, a0, a1, n);
    dl->AddPolyline(pts.data(), int(pts.size()), k, 0, s);
    return pts.front();
  };
  // Corners are given in icon units but the rounding in points, so the rounding does not grow with
  // the icon.
  auto bar = [&](float x0, float y0, float x1, float y1, float radius) { dl->AddRectFilled(P(x0, y0), P(x1, y1), k, pt(radius)); };
  auto speaker = [&] {
    // The outline bends inwards where the box meets the cone, so vp_polygon fills it as triangles.
    vp_polygon(dl, {P(-0.85f, -0.3f), P(-0.4f, -0.3f), P(0.05f, -0.75f), P(0.05f, 0.75f), P(-0.4f, 0.3f), P(-0.85f, 0.3f)}, col);
  };
  auto brackets = [&](float at, float dir) {  // dir 1: strokes point inwards, -1: outwards
    // The sign of dir turns the arms round. For at 0.8 and dir 1 they run from 0.8 back to 0.42;
    // for at 0.36 and dir -1 they run from 0.36 out to 0.74.
    const float len = 0.38f * dir;
    for (float sx : {-1.0f, 1.0f}) {
      for (float sy : {-1.0f, 1.0f}) {
        stroke({P(sx * (at - len), sy * at), P(sx * at, sy * at), P(sx * at, sy * (at - len))});
      }
    }
  };
  switch (icon) {
    case kIconPlay:
      ui::paint_player_play_icon(dl, min, max, col);
      break;
    case kIconPause:
      bar(-0.6f, -0.72f, -0.18f, 0.72f, 2);
      bar(0.18f, -0.72f, 0.6f, 0.72f, 2);
      break;
    case kIconPrevious:
      bar(-0.75f, -0.65f, -0.5f, 0.65f, 1.5f);
      vp_polygon(dl, {P(0.7f, -0.65f), P(0.7f, 0.65f), P(-0.4f, 0)}, col);
      break;
    case kIconNext:
      bar(0.5f, -0.65f, 0.75f, 0.65f, 1.5f);
      vp_polygon(dl, {P(-0.7f, -0.65f), P(0.4f, 0), P(-0.7f, 0.65f)}, col);
      break;
    case kIconBack10:
    case kIconForward10: {
      const bool back = icon == kIconBack10;
      // Both arcs sweep 5.6 radians and leave a gap for the arrowhead. They are mirror images, the
      // backward one running through decreasing angles, and d mirrors the arrowhead to match.
      const ImVec2 p = back ? stroke_arc(c, 0.82f, -0.94f, -6.54f, 20) : stroke_arc(c, 0.82f, -2.2f, 3.4f, 20);
      const float d = back ? 1.0f : -1.0f;
      auto at = [&](float x, float y) { return ImVec2(p.x + x * e, p.y + y * e); };
      vp_polygon(dl, {at(0.05f * d, -0.42f), at(-0.5f * d, -0.05f), at(0.05f * d, 0.32f)}, col);
      centred_text(dl, P(0, 0.05f), 0.78f * e, "10", col);
      break;
    }
    case kIconVolume:
      speaker();
      stroke_arc(P(0.05f, 0), 0.42f, -0.8f, 0.8f, 10);
      stroke_arc(P(0.05f, 0), 0.78f, -0.85f, 0.85f, 14);
      break;
    case kIconMuted:
      speaker();
      stroke({P(0.35f, -0.35f), P(0.95f, 0.35f)});
      stroke({P(0.35f, 0.35f), P(0.95f, -0.35f)});
      break;
    case kIconExitFullscreen:
      brackets(0.36f, -1.0f);
      break;
    case kIconMiniPlayer:
      dl->AddRect(P(-0.9f, -0.7f), P(0.9f, 0.7f), k, pt(2), 0, s);
      bar(0.05f, 0.05f, 0.7f, 0.5f, 1.5f);
      break;
    case kIconClose:
      stroke({P(-0.6f, -0.6f), P(0.6f, 0.6f)});
      stroke({P(-0.6f, 0.6f), P(0.6f, -0.6f)});
      break;
    case kIconList:
      for (float y : {-0.55f, 0.0f, 0.55f}) {
        dl->AddCircleFilled(P(-0.7f, y), 0.1f * e, k, 12);
        stroke({P(-0.4f, y), P(0.8f, y)});
      }
      break;
    case kIconSubtitles:
      dl->AddRect(P(-0.9f, -0.65f), P(0.9f, 0.65f), k, pt(3), 0, s);
      centred_text(dl, P(0, 0.05f), 0.85f * e, "CC", col);
      break;
    case kIconAudio: {
      const float xs[] = {-0.72f, -0.36f, 0, 0.36f, 0.72f};
      // Half heights: each bar reaches this far both above and below the centre line.
      const float hs[] = {0.3f, 0.7f, 0.45f, 0.85f, 0.35f};
      for (int i = 0; i < 5; ++i) bar(xs[i] - 0.1f, -hs[i], xs[i] + 0.1f, hs[i], 2);
      break;
    }
    case kIconInfo:
      dl->AddCircle(c, 0.85f * e, k, 32, s);
      centred_text(dl, P(0, 0.05f), 1.1f * e, "i", col);
      break;
    default:  // the fullscreen brackets, also for numbers the table does not know
      brackets(0.8f, 1.0f);
      break;
  }
}

Response vp_icon_button(int icon, float diameter, std::string_view tooltip) {
  // The label doubles as the widget's id, so two buttons with the same tooltip in one id scope
  // would share their hover animation.
  const std::string label = tooltip.empty() ? "vp-icon:" + std::to_string(icon) : std::string(tooltip);
  Response r = ui::click_area(label, {diameter, diameter}, false);
  const float h = ui::animate_hover(ImGui::GetID(label.c_str()), r.hovered, 0.12f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The disc's alpha follows the hover value and reaches 30 of 255 when that value is 1.
  if (h > 0) dl->AddCircleFilled(centre(r.min, r.max), pt(diameter) * 0.5f, ui::WHITE.alpha(uint8_t(std::round(30 * h))).u32(), 32);
  const float q = pt(diameter) * 0.25f;
  // At rest the icon is dimmed to 82 %, so a channel of 244 becomes 200, and it brightens to full
  // as the hover value rises to 1.
  vp_paint_icon(dl, {r.min.x + q, r.min.y + q}, {r.max.x - q, r.max.y - q}, icon, vp_colour_scaled(kPlayerWidgetsText, 0.82f + 0.18f * h));
  if (!tooltip.empty()) ui::hover_text(r, tooltip);
  return r;
}

Response vp_pill_label(std::string_view text, bool highlighted, Rgba color, std::string_view id) {
  const ImVec2 e = ui::text_size(ui::Family::Proportional, 13, text);
  const float zoom = ui::current_zoom();
  const std::string label = id.empty() ? std::string(text) : std::string(text) + "##" + std::string(id);
  // The id goes into the surrounding scope and not into the label, so chips with equal text stay
  // distinct while the click area is still labelled by the plain text.
  ImGui::PushID(label.c_str());
  // The measured width is in toolkit units and the click area takes points, hence the division.
  // The extra 20 leaves 10 points on either side of the text.
  Response r = ui::click_area(text, {e.x / zoom + 20, 28});
  ImGui::PopID();
  Rgba fill = highlighted ? vp_colour_scaled(color, r.hovered ? 1.0f : 0.8f) : (r.hovered ? Rgba{29, 29, 37} : Rgba{20, 20, 26});
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, fill.u32(), pt(14));
  const ImVec2 c = centre(r.min, r.max);
  ui::draw_text(dl, ui::Family::Proportional, 13, {std::round(c.x - e.x * 0.5f), std::round(c.y - e.y * 0.5f)}, kPlayerWidgetsText, text);
  return r;
}

float vp_menu_row_wrap_width(float row_width, std::string_view secondary) {
  // The 30 points are the 22 before the main text and the 8 after the secondary text in
  // vp_menu_row. Each secondary character is estimated at 7.5 points, so a 240-point row with six
  // of them wraps at 165. The floor of 40 keeps a narrow row from getting a zero or negative
  // width.
  return std::max(row_width - 30 - 7.5f * float(scalar_count(secondary)), 40.0f);
}

Response vp_menu_row(bool selected, std::string_view text, std::string_view secondary, Rgba marker) {
  const float zoom = ui::current_zoom();
  // A full or collapsed region can leave no width, so at least one unit is kept before converting
  // to points.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f) / zoom;
  Response r = ui::click_area(text, {width, 26}, false);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = (r.min.y + r.max.y) * 0.5f;
  if (r.hovered) dl->AddRectFilled(r.min, r.max, Rgba{29, 29, 37}.u32(), pt(6));
  if (selected) dl->AddCircleFilled({r.min.x + pt(11), cy}, pt(3.5f), marker.u32(), 16);
  ImFont* font = ui::family_font(ui::Family::Proportional, 13.5f);
  const float wrap = pt(vp_menu_row_wrap_width(width, secondary));
  // Measuring must use the same wrap width as drawing, or the vertical centring would be worked
  // out for a different number of lines.
  const ImVec2 e = font->CalcTextSizeA(pt(13.5f), FLT_MAX, wrap, text.data(), text.data() + text.size());
  dl->AddText(font, pt(13.5f), {r.min.x + pt(22), std::round(cy - e.y * 0.5f)},
              (selected ? kPlayerWidgetsText : ui::TEXT_DIM).u32(), text.data(), text.data() + text.size(), wrap);
  if (!secondary.empty()) {
    const ImVec2 s = ui::text_size(ui::Family::Proportional, 11, secondary);
    ui::draw_text(dl, ui::Family::Proportional, 11, {r.max.x - pt(8) - s.x, std::round(cy - s.y * 0.5f)}, ui::TEXT_FAINT,
                  secondary);
  }
  return r;
}

void vp_section_caption(std::string_view text) {
  ui::space(2);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ui::draw_text(ImGui::GetWindowDrawList(), ui::Family::Proportional, 12.5f, p, ui::TEXT_FAINT, text);
  // Drawing into the list does not move the layout cursor, so an empty item of the text's size
  // reserves the room. Without it the first row would cover the caption.
  ImGui::Dummy(ui::text_size(ui::Family::Proportional, 12.5f, text));
  ui::space(2);
}

void vp_shadow_text(ImDrawList* dl, ImVec2 pos, ImVec2 pivot, std::string_view text, float size) {
  const ImVec2 e = ui::text_size(ui::Family::Proportional, size, text);
  // The pivot is the share of the text's size that lies before pos. With pivot x = 1, an 80-unit
  // text at x = 200 starts at 120 and ends at 200.
  const ImVec2 at{pos.x - e.x * pivot.x, pos.y - e.y * pivot.y};
  const Rgba shade{0, 0, 0, 200};
  // Three offset copies in translucent black surround the glyphs on several sides. They must be
  // drawn before the light text, which goes on top.
  for (ImVec2 d : {ImVec2(1.5f, 1.5f), ImVec2(-1, 1), ImVec2(1, -1)}) {
    ui::draw_text(dl, ui::Family::Proportional, size, {at.x + pt(d.x), at.y + pt(d.y)}, shade, text);
  }
  ui::draw_text(dl, ui::Family::Proportional, size, at, kPlayerWidgetsText, text);
}

void vp_polygon(ImDrawList* dl, const std::vector<ImVec2>& points, Rgba col) {
  // Fewer than three points enclose no area, and the code below relies on having a real polygon.
  if (points.size() < 3) return;
  if (is_convex(points)) {
    dl->AddConvexPolyFilled(points.data(), int(points.size()), col.u32());
    return;
  }
  const std::vector<int> tris = triangulate(points);
  if (tris.empty()) return;
  // Every vertex samples the font atlas's white pixel, so the triangles show the plain colour.
  const ImVec2 uv = dl->_Data->TexUvWhitePixel;
  // The reserved counts must match the writes below exactly: one vertex per point and one index
  // per entry in tris. The speaker outline takes 6 vertices and 12 indices.
  dl->PrimReserve(int(tris.size()), int(points.size()));
  // Read after the reservation, which may start a new vertex range and reset the counter, and
  // before the vertices are written, since each write advances it.
  const auto base = ImDrawIdx(dl->_VtxCurrentIdx);
  for (const ImVec2& p : points) dl->PrimWriteVtx(p, uv, col.u32());
  for (int i : tris) dl->PrimWriteIdx(ImDrawIdx(base + i));
}

Claim vp_claim_rect(const char* id, ImVec2 a, ImVec2 b, bool let_later_items_win) {
  Claim c;
  ImGui::SetCursorScreenPos(a);
  const ImRect bb(a, b);
  ImGui::ItemSize(bb);
  const ImGuiID gid = ImGui::GetID(id);
  // Reported before the visibility test, so a rectangle that is clipped away is still known to the
  // probe.
  ui::probe_item(id, a, b);
  // A clipped rectangle takes no input, and the caller gets a claim with every flag false.
  if (!ImGui::ItemAdd(bb, gid)) return c;
  ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft;
  if (let_later_items_win) flags |= ImGuiButtonFlags_AllowItemOverlap;
  c.clicked = ImGui::ButtonBehavior(bb, gid, &c.hovered, &c.held, flags);
  // The release that ends the second press of a double click is not a click of its own.
  c.double_release = c.clicked && ImGui::GetIO().MouseClickedLastCount[0] == 2;
  // This acts on the item submitted last, so it has to follow the button directly, before any
  // other item.
  if (let_later_items_win) ImGui::SetItemAllowOverlap();
  return c;
}

ImVec2 vp_begin_full_window(const char* id) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  // Both style values stay pushed until vp_end_full_window. Zero padding and no border let the
  // surface reach the window's edges.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // Clicking this window does not raise it over the others, so popups and controls in their own
  // windows stay on top. The result is ignored because the toolkit requires End whatever Begin
  // returns.
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  return size;
}

void vp_end_full_window() {
  ImGui::End();
  // The count must equal the number of style values pushed in vp_begin_full_window.
  ImGui::PopStyleVar(2);
}

}  // namespace velmora_anime::vplayer
