// Content digests of waveform files: the key of the waveform-file cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// SHA-1 of a file's bytes (read in blocks of 1024) as five 32-bit words H0
// to H4; the digest of no bytes when the file cannot be opened, no digest
// (an empty vector) when a read fails part-way. Never throws for file
// errors.
std::vector<std::uint32_t> fileDigest(const std::string& path);
// Eight lowercase hex digits per word, zero-filled, in order.
std::string digestToHex(const std::vector<std::uint32_t>& digest);

}  // namespace vantrel
