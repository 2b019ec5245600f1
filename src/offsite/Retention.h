#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "offsite/OffsiteStore.h"
#include "state/AppContext.h"

namespace mirevo {

// A history row of a copy that stands on the store ("S"), as the retention pass sees it.
struct RecordedCopy {
  std::int64_t codigo = 0;  // bac_codigo: the later the row, the higher
  std::string arquivo;      // bac_arquivo: the copy's name in the company folder

  bool operator==(const RecordedCopy&) const = default;
};

// How many of the newest copies the store keeps.
inline constexpr std::size_t kCopiesKept = 5;

// The retention choice: of the recorded copies, in any order, those beyond the `kept`
// newest (the highest codes), newest first.
std::vector<RecordedCopy> CopiesToRetire(std::vector<RecordedCopy> recorded,
                                         std::size_t kept = kCopiesKept);

// The retention pass: for every "S" row that CopiesToRetire chooses, deletes its archive
// in the company folder of the off-site store (when the folder lists it) and retires the
// row ("N"). Raises on every failure but a store that closes the connection right after
// the login, which ends the pass with nothing deleted or retired.
void ExcluirAntigos(AppContext& ctx, OffsiteStore& store, const StoreAccount& account);

}  // namespace mirevo
