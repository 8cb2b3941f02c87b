// AniList and Jikan reply bodies on arbitrary bytes: every payload reader must refuse or accept
// without crashing, and whatever a page or airing reader accepts must convert into shows.

#include <cstdint>
#include <string_view>

#include "anilist/jikan.hpp"
#include "anilist/media_convert.hpp"
#include "anilist/records.hpp"

namespace {

using namespace velmora_anime::anilist;

template <class P>
void decode(std::string_view text) {
  (void)decode_graphql_response<P>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto page = decode_graphql_response<PageData>(text); page && page->data)
    (void)media_list_to_anime(std::move(page->data->Page.media));
  if (auto airing = decode_graphql_response<AiringPageData>(text); airing && airing->data) {
    auto copy = decode_graphql_response<AiringPageData>(text);
    (void)airing_entries_to_anime(std::move(airing->data->Page.airingSchedules));
    (void)airing_entries_to_releases(std::move(copy->data->Page.airingSchedules), 5);
  }
  decode<MediaData>(text);
  decode<ViewerResp>(text);
  decode<list_collection::Resp>(text);
  decode<list_entry::Resp>(text);
  decode<list_entry_save::Resp>(text);
  decode<AnyJson>(text);
  (void)decode_jikan_episode_page(text);
  return 0;
}
