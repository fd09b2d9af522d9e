// The store's recorded embedder identity, read from meta.
//
// The identity says which model produced the stored vectors, so that a later
// run cannot attach another model to the same index. Three keys hold it;
// without a digest and a readable dimension nothing is recorded.

#include "engine/store/meta.h"
#include "engine/store/open_steps.h"

namespace korvane {

Result<std::optional<EmbedderIdentity>> read_embedder_identity(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(auto digest, get_meta(conn, "embedder_digest"));
  if (!digest) return std::optional<EmbedderIdentity>();
  KV_ASSIGN_OR_RETURN(auto dim_text, get_meta(conn, "embedder_dim"));
  if (!dim_text) return std::optional<EmbedderIdentity>();
  auto dim = parse_unsigned_decimal(*dim_text);
  if (!dim) return std::optional<EmbedderIdentity>();
  KV_ASSIGN_OR_RETURN(auto name, get_meta(conn, "embedder_name"));
  return std::optional<EmbedderIdentity>(EmbedderIdentity{std::move(*digest), std::move(name), *dim});
}

}  // namespace korvane
