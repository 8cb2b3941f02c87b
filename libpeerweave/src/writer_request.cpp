/*
 * Renders a queued writer request as a single line of text, choosing the form at compile time for
 * each kind the variant can hold.
 */
#include "writer_request.hpp"

#include <fmt/format.h>

namespace libpeerweave {

std::string WriterRequest::text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Message>) {
          return "Message(" + x.msg->get().record_form() + ")";
        } else if constexpr (std::is_same_v<T, RequestBatch>) {
          std::string s = "RequestBatch([";
          // The separator precedes every record but the first, so an empty batch gives
          // "RequestBatch([])".
          for (std::size_t i = 0; i < x.requests.size(); ++i) s += (i ? ", " : "") + x.requests[i].record_form();
          return s + "])";
        } else if constexpr (std::is_same_v<T, UtMetadataMsg>) {
          return "UtMetadata(" + x.msg->record_form() + ")";
        } else if constexpr (std::is_same_v<T, UtPexMsg>) {
          return "UtPex(" + x.msg->record_form() + ")";
        } else if constexpr (std::is_same_v<T, ReadChunkRequest>) {
          return "ReadChunkRequest(" + x.chunk.record_form() + ")";
        } else {
          // Disconnect is the remaining kind. A kind added to the variant without its own branch
          // would land here and fail to compile unless it had a suitable reason field.
          return x.reason ? "Disconnect(Err(" + x.reason->one_line() + "))" : std::string("Disconnect(Ok(()))");
        }
      },
      v);
}

}  // namespace libpeerweave
