#pragma once

#include <string>
#include <vector>

#include "backup/Age.h"
#include "offsite/Upload.h"

namespace mirevo {

// The encrypted copy of an archive: its age encryption to the recipients, made as the
// archive is sent (see AgeWriter). Whoever holds one recipient's identity reads it; the
// program that makes it cannot.
class AgeCopyEncoder final : public CopyEncoder {
 public:
  explicit AgeCopyEncoder(const std::vector<AgeRecipient>& recipients);

  std::int64_t encodedSize(std::int64_t plainSize) const override;
  void encode(const char* data, std::size_t size, std::string& out) override;
  void finish(std::string& out) override;

 private:
  std::string made_;  // what the writer has made since it was last handed out
  AgeWriter writer_;
};

}  // namespace mirevo
