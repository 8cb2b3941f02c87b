/*
 * Flattens the services' JSON file lists and picks the file to play. The readers accept a null
 * pointer, give an empty list for anything but an array and skip items that lack a field they
 * need, so a malformed reply shows up as fewer files and not as an error. Entry ids depend on the
 * source: TorBox's are its own, Real-Debrid's are shifted by one. choose_debrid_file returns one
 * of these ids, which the caller has to map back.
 */
#include "torrent/debrid/debrid_files.hpp"

#include "rt/text.hpp"
#include "torrent/debrid/debrid_json.hpp"
#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::debrid {

using Kind = json::Value::Kind;

namespace {

// Both slash kinds separate, so "a/b\c.mkv" gives "c.mkv"; a name ending in a separator gives an
// empty text.
std::string_view last_component(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Each level hands its path down as the prefix: folder "A" holding folder "B" holding "c.mkv"
// yields "A/B/c.mkv".
void walk_tree(const json::Value& nodes, const std::string& prefix, std::vector<AllDebridLeaf>& out) {
  for (const auto& node : nodes.array) {
    if (node.kind != Kind::object) continue;
    const std::string* name = json_string(json_member(&node, "n"));
    const std::string n = name != nullptr ? *name : std::string();
    const std::string path = prefix.empty() ? n : prefix + "/" + n;
    // A node with an "e" array is a folder even if it also has a link. A node with neither is
    // dropped, as there would be nothing to unlock.
    if (const json::Value* entries = json_member(&node, "e"); json_is(entries, Kind::array)) {
      walk_tree(*entries, path, out);
    } else if (const std::string* link = json_string(json_member(&node, "l"))) {
      out.push_back({path, *link, json_u64(json_member(&node, "s")).value_or(0)});
    }
  }
}

}  // namespace

std::vector<TorrentFileEntry> torbox_file_entries(const json::Value* files) {
  std::vector<TorrentFileEntry> out;
  if (!json_is(files, Kind::array)) return out;
  for (const auto& f : files->array) {
    const auto id = json_u64(json_member(&f, "id"));
    const json::Value* name = json_member(&f, "name");
    if (name == nullptr) name = json_member(&f, "short_name");
    const std::string* text = json_string(name);
    if (!id || text == nullptr) continue;
    // A missing size does not cost the file its place; it is listed with 0.
    out.push_back({*text, *id, json_u64(json_member(&f, "size")).value_or(0)});
  }
  return out;
}

std::vector<TorrentFileEntry> realdebrid_selected_files(const json::Value* files) {
  std::vector<TorrentFileEntry> out;
  if (!json_is(files, Kind::array)) return out;
  for (const auto& f : files->array) {
    const auto selected = json_u64(json_member(&f, "selected"));
    const auto id = json_u64(json_member(&f, "id"));
    const std::string* path = json_string(json_member(&f, "path"));
    // An absent "selected" compares unequal to 1 and is skipped too, as is a JSON true, which
    // json_u64 does not read as a number.
    if (selected != 1u || !id || path == nullptr) continue;
    // Id 5 becomes 4. The test for 0 keeps the unsigned subtraction from wrapping round to the
    // largest value.
    out.push_back({*path, *id == 0 ? 0 : *id - 1, json_u64(json_member(&f, "bytes")).value_or(0)});
  }
  return out;
}

std::vector<std::string> realdebrid_video_file_ids(const json::Value* files) {
  std::vector<std::string> out;
  if (!json_is(files, Kind::array)) return out;
  for (const auto& f : files->array) {
    const std::string* path = json_string(json_member(&f, "path"));
    const auto id = json_u64(json_member(&f, "id"));
    // The id is passed on as the service gave it, without the shift used for the selected files.
    if (path != nullptr && id && provider::is_video_name(*path)) out.push_back(std::to_string(*id));
  }
  return out;
}

std::vector<std::string> json_string_items(const json::Value* items) {
  std::vector<std::string> out;
  if (!json_is(items, Kind::array)) return out;
  for (const auto& item : items->array)
    if (item.kind == Kind::string) out.push_back(item.string);
  return out;
}

std::vector<AllDebridLeaf> alldebrid_leaves(const json::Value* tree) {
  std::vector<AllDebridLeaf> out;
  if (json_is(tree, Kind::array)) walk_tree(*tree, {}, out);
  return out;
}

rt::Result<uint64_t> choose_debrid_file(const std::vector<TorrentFileEntry>& files, std::string_view title,
                                        std::optional<uint64_t> preferred_id, std::optional<uint32_t> episode) {
  constexpr std::string_view kDash = " \xE2\x80\x94 ";  // blank, em dash, blank
  // The first dash decides: "A — B — c.mkv" looks for a file named "B — c.mkv".
  if (const size_t at = title.find(kDash); at != std::string_view::npos && !files.empty()) {
    const std::string_view wanted = rt::text::trim(title.substr(at + kDash.size()));
    if (!wanted.empty()) {
      for (const auto& f : files)
        if (rt::text::ascii_iequals(last_component(f.name), wanted)) return f.id;
    }
  }
  // Reached when the title names no file or none matches, so a name in the title outranks both
  // preferred_id and episode.
  auto pick = provider::pick_playable_file(files, preferred_id, episode);
  if (!pick) return std::move(pick).error();
  return pick->id;
}

}  // namespace velmora_anime::torrent::debrid
