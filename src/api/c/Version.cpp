// Version, revision and build identifier exports: constants fixed at build
// time, no handle and no server involved.
#include "vqAPI.h"

#include "api/c/BuildInfo.hpp"

namespace {
constexpr VQResult_enum kSuccess = 0x0000;
constexpr VQResult_enum kInvalidArgument = 0x801F;
constexpr const char* kVersionText = "23.02";
}  // namespace

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPIGetVersion(const char** version) {
  if (version == nullptr) return kInvalidArgument;
  *version = kVersionText;
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqAPIGetCommitHash(const char** commitHash) {
  if (commitHash == nullptr) return kInvalidArgument;
  *commitHash = vantrel::api::kBuildCommitHash;
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqAPIGetRevision(uint32_t* revision) {
  if (revision == nullptr) return kInvalidArgument;
  *revision = vantrel::api::kPackedRevision;
  return kSuccess;
}

}  // extern "C"
