// Provider reply bodies on arbitrary bytes: every reader must refuse or accept without crashing,
// and whatever it accepts must map to rows.

#include <cstdint>
#include <string_view>

#include "records/json_strict.hpp"
#include "torrent/provider/addon_streams.hpp"
#include "torrent/provider/anilibria.hpp"
#include "torrent/provider/animetosho.hpp"
#include "torrent/provider/internet_archive.hpp"
#include "torrent/provider/knaben.hpp"
#include "torrent/provider/seadex.hpp"
#include "torrent/provider/subsplease.hpp"
#include "torrent/provider/torrents_csv_apibay.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

// Each reader gets the same whole input and none depends on another's result, so one body may be
// accepted by several. Mapped rows are dropped unchecked; only a crash inside a reader or mapper
// counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = decode_torrents_csv_reply(text)) (void)map_torrents_csv_items(r->torrents);
  if (auto r = decode_apibay_reply(text)) (void)map_apibay_items(*r);
  if (auto r = decode_knaben_reply(text)) (void)map_knaben_hits(r->hits);
  if (auto r = decode_animetosho_reply(text)) (void)map_animetosho_items(*r);
  // This mapper takes the bare JSON tree, not a decoded record, so any well-formed JSON reaches
  // it, whatever its shape.
  if (auto tree = json::parse(text)) (void)map_subsplease_reply(*tree, 5);
  if (auto r = decode_seadex_reply(text)) (void)seadex_rows(*r, {5, 17});
  if (auto r = decode_stremio_reply(text)) (void)map_stremio_streams(r->streams, kTorrentioFallbackLabel);
  if (auto r = decode_anilibria_search(text)) (void)pick_anilibria_release(*r, {"Frieren", "Sousou no Frieren"});
  if (auto r = decode_anilibria_release(text)) (void)anilibria_hls_sources(*r, 5);
  // An accepted search may list no documents, and front() on an empty list is undefined. The inner
  // call also needs the same text to read as metadata.
  if (auto docs = decode_archive_search(text); docs && !docs->empty()) {
    if (auto m = decode_archive_metadata(text)) (void)archive_item_row(docs->front(), *m, {5}, 5, false);
  }
  // A made-up document stands in for the search hit, so metadata gets mapped even when the text is
  // no search reply.
  if (auto m = decode_archive_metadata(text)) (void)archive_item_row(ArchiveDoc{"item", {}}, *m, {5}, 5, true);
  return 0;
}
