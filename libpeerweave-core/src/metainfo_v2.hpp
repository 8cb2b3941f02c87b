#pragma once
// Consistency checks of the v2 parts of a hybrid torrent.

#include <optional>

#include "libpeerweave-core/metainfo.hpp"

namespace libpeerweave::v2 {

// The file tree against the v1 file list and the piece length.
std::optional<MetainfoError> check_hybrid(const InfoDict& info, ByteSpan file_tree);
// The "piece layers" of the torrent file (absent: nullopt) against the file tree.
std::optional<MetainfoError> check_piece_layers(const InfoDict& info, ByteSpan file_tree,
                                                std::optional<ByteSpan> piece_layers);

}  // namespace libpeerweave::v2
