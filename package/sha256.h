// SHA-256 (FIPS 180-4), for the result log: a record names the package it
// wrote by its digest, which a line supervisor can compare with the one the
// release published. "abc" gives ba7816bf...f20015ad.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvox {

std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t length);
// The digest as 64 lower-case hex digits.
std::string Sha256Hex(const uint8_t* data, size_t length);

}  // namespace talvox
