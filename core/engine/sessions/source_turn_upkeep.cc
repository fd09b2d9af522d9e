// The host-invoked source-turn repair: one batch on the write connection,
// reading sealed metadata through the store's data key.
#include "base/encryption.h"
#include "engine/engine.h"
#include "engine/sessions/source_turns.h"

namespace korvane {

Result<MaintenanceProgress> maintain_source_turn_backfill(KorvaneDB& db, std::uint64_t batch) {
  const EncryptionProvider* provider = db.encryption();
  MetadataReader reader = [provider](std::string_view stored) -> Result<std::string> {
    if (provider == nullptr) return plaintext_metadata(stored);
    return provider->decrypt_string(stored);
  };
  ConnGuard guard = db.conn();
  return maintain_source_turn_backfill(*guard, batch, reader);
}

}  // namespace korvane
