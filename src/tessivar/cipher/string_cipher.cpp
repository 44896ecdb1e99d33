/*
 * Turns text into hexadecimal ciphertext and back, on top of the CBC routines of the cipher layer.
 * Both directions first cut the key text to a fixed buffer and use the same initialisation vector,
 * so a text decrypts only with the same leading key bytes. Encryption pads, enciphers and writes
 * two digits for each byte; decryption reverses these steps and then drops bytes outside printable
 * ASCII, so a text with line breaks or accented letters does not come back whole. Result codes of
 * the layer below become exceptions here.
 */
#include "cipher/string_cipher.h"

#include <cstdint>
#include <stdexcept>

#include "cipher/aes.h"
#include "functions.h"

const unsigned char kCipherIv[16] = {0x3a, 0x91, 0xc4, 0x07, 0x5e, 0xb2, 0x68, 0xf1,
                                     0x0d, 0x7c, 0xa3, 0x59, 0xe6, 0x24, 0x8b, 0xd0};

namespace {

constexpr std::size_t kKeyBytes = 32;

// The key buffer: the first 32 bytes of the key text, never padded.
void key_bytes(const std::string& key, unsigned char out[kKeyBytes]) {
  if (key.size() < kKeyBytes)
    throw std::invalid_argument("key0 must be at least 32 bytes long in UTF-8, got " +
                                std::to_string(key.size()) + " bytes");
  // Bytes after the 32nd are ignored, so two keys that differ only there are the same key.
  for (std::size_t i = 0; i < kKeyBytes; ++i) out[i] = static_cast<unsigned char>(key[i]);
}

// Value of a hexadecimal digit, or 16 for any other byte.
struct HexTable {
  unsigned char v[256];
  constexpr HexTable() : v() {
    // 16 has a bit that no digit value from 0 to 15 has, so one test on the OR of two entries
    // finds a bad character in either.
    for (int i = 0; i < 256; ++i) v[i] = 16;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; ++i) {
      v['a' + i] = static_cast<unsigned char>(10 + i);
      v['A' + i] = static_cast<unsigned char>(10 + i);
    }
  }
};
constexpr HexTable kHex;
constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::vector<unsigned char> hexStringToByteVector(const std::string& text) {
  if (text.size() % 2 != 0)
    throw std::invalid_argument("ciphertext must be pairs of hexadecimal digits: it has " +
                                std::to_string(text.size()) + " characters");
  std::vector<unsigned char> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cast keeps bytes of 0x80 and above from becoming negative indexes where char is signed.
    const unsigned char hi = kHex.v[static_cast<unsigned char>(text[2 * i])];
    const unsigned char lo = kHex.v[static_cast<unsigned char>(text[2 * i + 1])];
    if ((hi | lo) & 16)
      throw std::invalid_argument("ciphertext holds a character that is not a hexadecimal "
                                  "digit at position " +
                                  std::to_string(hi & 16 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::string encrypt(std::string data, std::string key) {
  unsigned char k[kKeyBytes];
  key_bytes(key, k);
  const std::uint64_t n = data.size();
  // The size encrypt_cbc requires with padding: 5 bytes of text give 16 bytes and so 32 digits,
  // and empty text gives one block too.
  std::vector<unsigned char> out(16 * (n / 16 + 1));
  const int code = plusaes::encrypt_cbc(reinterpret_cast<const unsigned char*>(data.data()), n,
                                        k, kKeyBytes, kCipherIv, out.data(), out.size(), true);
  if (code != plusaes::kSuccess)
    throw std::runtime_error("encryption failed with code " + std::to_string(code));
  std::string hex(2 * out.size(), '0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    hex[2 * i] = kDigits[out[i] >> 4];
    hex[2 * i + 1] = kDigits[out[i] & 15];
  }
  return hex;
}

std::string decrypt(std::string data, std::string key) {
  unsigned char k[kKeyBytes];
  key_bytes(key, k);
  // The key is checked before this return, so a short key throws even for empty text. Without the
  // return, decrypt_cbc would refuse the empty input with a code.
  if (data.empty()) return std::string();
  const std::vector<unsigned char> bytes = hexStringToByteVector(data);
  const std::uint64_t m = bytes.size();
  std::vector<unsigned char> out(m);
  std::uint64_t pad = 0;
  const int code =
      plusaes::decrypt_cbc(bytes.data(), m, k, kKeyBytes, kCipherIv, out.data(), m, &pad);
  if (code == plusaes::kErrorInvalidDataSize)
    throw std::invalid_argument("ciphertext is not whole 16-byte blocks: it has " +
                                std::to_string(m) + " bytes");
  if (code == plusaes::kErrorInvalidPadding)
    throw std::invalid_argument("invalid padding: wrong key or damaged ciphertext");
  if (code != plusaes::kSuccess)
    throw std::runtime_error("decryption failed with code " + std::to_string(code));
  // Keep blank to tilde only: written in place, the index moves on a kept byte.
  std::string text(m - pad, '\0');
  std::size_t j = 0;
  for (std::uint64_t i = 0; i < m - pad; ++i) {
    text[j] = static_cast<char>(out[i]);
    // The subtraction wraps in a byte, so one comparison checks both ends: '~' gives 0x5E and is
    // kept, 0x7F gives 0x5F and a line feed 0xEA, and both are overwritten by the next byte.
    j += static_cast<unsigned char>(out[i] - 0x20) < 0x5F;
  }
  text.resize(j);
  return text;
}

std::string encrypt_py(std::string data, std::string key) {
  use_c_numeric_locale();
  return encrypt(std::move(data), std::move(key));
}

std::string decrypt_py(std::string data, std::string key) {
  use_c_numeric_locale();
  return decrypt(std::move(data), std::move(key));
}
