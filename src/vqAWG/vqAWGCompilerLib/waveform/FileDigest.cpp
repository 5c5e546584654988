#include "vqAWG/vqAWGCompilerLib/waveform/FileDigest.hpp"
#include "utils/filesystem/FileInput.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <boost/uuid/detail/sha1.hpp>

namespace vantrel {

namespace {
constexpr std::size_t kDigestBlock = 1024;
}  // namespace

std::vector<std::uint32_t> fileDigest(const std::string& path) {
  boost::uuids::detail::sha1 sha;
  InputFile in = openFileForReading(path);
  char block[kDigestBlock];
  while (in) {
    in.read(block, sizeof block);
    const std::streamsize got = in.gcount();
    if (got > 0) sha.process_bytes(block, static_cast<std::size_t>(got));
  }
  // A file that could not be read whole has no digest (nothing is cached
  // under the digest of a part of it).
  if (in.bad()) return {};
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  return std::vector<std::uint32_t>(std::begin(digest), std::end(digest));
}

std::string digestToHex(const std::vector<std::uint32_t>& digest) {
  std::string text;
  text.reserve(digest.size() * 8);
  char word[9];
  for (const std::uint32_t w : digest) {
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(w));
    text += word;
  }
  return text;
}

}  // namespace vantrel
