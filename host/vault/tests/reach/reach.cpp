// What a source outside the vault can reach of it, one variant per object target (REACH): the first
// uses the vault's face and compiles; each other reaches for the inside and must fail to compile for
// the reason reach.cmake names.

#include <filesystem>

#include "pellix/host/vault/vault.h"

namespace pellix::host {

#if REACH == 0
// Where an entry lies on this machine, for a message: the vault's face.
std::filesystem::path shown(const Vault& vault) { return shown_path(vault, ""); }
#elif REACH == 1
// A look-alike of a friend by name: the vault befriends no type.
struct VaultInside {
  static const std::filesystem::path& folder(const Vault& vault) { return vault.folder(); }
};
#elif REACH == 2
// A look-alike of the inside itself, written elsewhere.
class Vault::Inside {
public:
  static const std::filesystem::path& folder(const Vault& vault) { return vault.folder(); }
};
#elif REACH == 3
// The inside asked of the vault.
const std::filesystem::path& folder(const Vault& vault) { return vault.inside().folder(); }
#elif REACH == 4
// The inside made from a vault's copy.
struct Holder {
  Vault::Inside inside;
  explicit Holder(const Vault& vault) : inside(vault) {}
};
#endif

}  // namespace pellix::host
