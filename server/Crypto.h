#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::server::crypto {

// libsodium must be initialised once before any other call; throws when it cannot be.
void initialize();

// Argon2id with libsodium's interactive limits; the result is the self-describing encoded string.
std::string hashPassword(std::string_view password);
bool verifyPassword(const std::string& encodedHash, std::string_view password);

// `bytes` random bytes in unpadded base64url.
std::string randomToken(std::size_t bytes = 32);

// SHA-256 in lower-case hex; refresh tokens and cookies are stored only this way.
std::string sha256Hex(std::string_view data);

// HMAC-SHA-256 of `data` under `key` (raw bytes).
std::string hmacSha256(std::string_view key, std::string_view data);

// Comparison whose time depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

std::string base64UrlEncode(std::string_view bytes);
// Unpadded or padded base64url; false when `text` is not valid.
bool base64UrlDecode(std::string_view text, std::string& bytes);

} // namespace tolvane::server::crypto
