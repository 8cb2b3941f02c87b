/*
 * Supplies the object code for the eight reply readers the header declares `extern template`; the
 * two lists must match, since a reader declared there but not instantiated here leaves its callers
 * unresolved at link time.
 */
#include "anilist/records.hpp"

namespace velmora_anime::anilist {

template rt::Result<GraphQlResponse<PageData>>
decode_graphql_response<PageData>(std::string_view);
template rt::Result<GraphQlResponse<MediaData>>
decode_graphql_response<MediaData>(std::string_view);
template rt::Result<GraphQlResponse<AiringPageData>>
decode_graphql_response<AiringPageData>(std::string_view);
template rt::Result<GraphQlResponse<ViewerResp>>
decode_graphql_response<ViewerResp>(std::string_view);
// AnyJson accepts whatever `data` holds, so this reader checks only the envelope and its errors.
template rt::Result<GraphQlResponse<AnyJson>>
decode_graphql_response<AnyJson>(std::string_view);
template rt::Result<GraphQlResponse<list_collection::Resp>>
decode_graphql_response<list_collection::Resp>(std::string_view);
template rt::Result<GraphQlResponse<list_entry::Resp>>
decode_graphql_response<list_entry::Resp>(std::string_view);
template rt::Result<GraphQlResponse<list_entry_save::Resp>>
decode_graphql_response<list_entry_save::Resp>(std::string_view);

}  // namespace velmora_anime::anilist
