// Native checks of the AES routines: the FIPS-197 example vectors, the CBC
// vectors of NIST SP 800-38A and the result codes of the CBC routines.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.h"
#include "cipher/aes.h"

namespace {

// Reads two digits at a time, so "6bc1" gives 0x6b, 0xc1. An odd last digit is dropped without
// notice, and std::stoi throws if a pair does not start with a hex digit.
std::vector<unsigned char> hex(const std::string& s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Yields 0, 1, ..., n - 1; counting(16), counting(24) and counting(32) are the FIPS-197 example
// keys. Values wrap to 0 after 255.
std::vector<unsigned char> counting(int n) {
  std::vector<unsigned char> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
  return v;
}

// Runs one plaintext block through all three key sizes, checking the key schedule, encryption,
// decryption and a one-block CBC call against each other.
void block_vectors() {
  const auto plain = hex("00112233445566778899aabbccddeeff");
  const char* expected[] = {"69c4e0d86a7b0430d8cdb78070b4c55a",
                            "dda97ca4864cdfe06eaf70a0ec0d7191",
                            "8ea2b7ca516745bfeafc49904b496089"};
  const int sizes[] = {16, 24, 32};
  for (int i = 0; i < 3; ++i) {
    const auto key = counting(sizes[i]);
    const auto keys = plusaes::detail::expand_key(key.data(), sizes[i]);
    // One round key per round plus the initial one: 16, 24 and 32 key bytes give 11, 13 and 15
    // entries.
    CHECK(keys.size() == static_cast<std::size_t>(sizes[i] / 4 + 7));
    unsigned char out[16], back[16];
    plusaes::detail::encrypt_state(keys, plain.data(), out);
    CHECK(std::vector<unsigned char>(out, out + 16) == hex(expected[i]));
    // Decryption takes the schedule transformed by inverse_round_keys, not the one used for
    // encryption.
    plusaes::detail::decrypt_state(plusaes::detail::inverse_round_keys(keys), out, back);
    CHECK(std::vector<unsigned char>(back, back + 16) == plain);
    // The same without an initialisation vector and without padding.
    unsigned char cbc[16];
    // With no vector to mix in, a single CBC block equals the bare block encryption. 16 bytes are
    // a whole block, so the call is accepted unpadded.
    CHECK(plusaes::encrypt_cbc(plain.data(), 16, key.data(), sizes[i], nullptr, cbc, 16,
                               false) == 0);
    CHECK(std::memcmp(cbc, out, 16) == 0);
  }
  CHECK(plusaes::detail::kSbox[0x00] == 0x63 && plusaes::detail::kSbox[0x53] == 0xed);
  CHECK(plusaes::detail::kInvSbox[0x63] == 0x00 && plusaes::detail::kInvSbox[0xed] == 0x53);
  // The key expansion throws on a bad key length, whereas the CBC routines report it as code 2.
  CHECK(throws<std::invalid_argument>([] {
    unsigned char k[20] = {};
    plusaes::detail::expand_key(k, 20);
  }));
  // MixColumns example column db 13 53 45 -> 8e 4d a1 bc, and back.
  plusaes::detail::State s{{0x455313dbu, 0, 0, 0}};
  // Each word holds a column with its first byte lowest, so db 13 53 45 is 0x455313db and the
  // expected 8e 4d a1 bc is 0xbca14d8e.
  plusaes::detail::mix_columns(s);
  CHECK(s.w[0] == 0xbca14d8eu);
  plusaes::detail::inv_mix_columns(s);
  CHECK(s.w[0] == 0x455313dbu);
}

// Four chained blocks under a 32-byte key, so a mistake in passing one block's ciphertext to the
// next shows up here.
void cbc_vectors() {
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto cipher = hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  std::vector<unsigned char> out(64);
  CHECK(plusaes::encrypt_cbc(plain.data(), 64, key.data(), 32, iv.data(), out.data(), 64,
                             false) == 0);
  CHECK(out == cipher);
  std::vector<unsigned char> back(64);
  // Starts from the published ciphertext rather than from out, so decryption is tested
  // independently of encryption. The null pad pointer asks for no padding removal: all 64 bytes
  // come back.
  CHECK(plusaes::decrypt_cbc(cipher.data(), 64, key.data(), 32, iv.data(), back.data(), 64,
                             nullptr) == 0);
  CHECK(back == plain);
}

// Codes checked here: 0 success, 1 unusable input length, 2 bad key length, 3 output too small, 4
// bad padding.
void result_codes() {
  const auto key = counting(32);
  const auto iv = counting(16);
  const auto data = counting(40);
  std::vector<unsigned char> out(64, 0xAA);
  // The key and out members are lengths in bytes, not data. With padding, 16 input bytes need 32
  // of output, so 31 gives code 3; unpadded, 20 bytes into 19 gives 1, because the input length is
  // judged before the capacity.
  struct Case {
    std::uint64_t n, key, out;
    bool pads;
    int code;
  };
  const Case enc[] = {
      {20, 32, 64, false, 1}, {0, 32, 64, false, 1}, {16, 20, 64, true, 2},
      {15, 32, 15, true, 3},  {16, 32, 31, true, 3}, {20, 32, 19, false, 1},
      {32, 32, 31, false, 3}, {0, 32, 16, true, 0},  {15, 32, 16, true, 0},
      {16, 32, 32, true, 0},  {17, 32, 32, true, 0},
  };
  for (const Case& c : enc) {
    // Refilled per case so that the untouched-buffer check does not depend on the order of the
    // table.
    std::fill(out.begin(), out.end(), 0xAA);
    const int code = plusaes::encrypt_cbc(data.data(), c.n, key.data(), c.key, iv.data(),
                                          out.data(), c.out, c.pads);
    CHECK(code == c.code);
    if (code != 0) CHECK(out[0] == 0xAA);  // refused before anything is written
  }
  // Round trips with padding removal: n bytes back, pad length 16 - n % 16.
  for (std::uint64_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 40u}) {
    // Padding always adds 1 to 16 bytes: n = 15 gives m = 16, while n = 16 gives 32.
    const std::uint64_t m = 16 * (n / 16 + 1);
    std::vector<unsigned char> c(m), p(m, 0xAA);
    CHECK(plusaes::encrypt_cbc(data.data(), n, key.data(), 32, iv.data(), c.data(), m, true) ==
          0);
    // 99 is no possible pad length, so a call that left it unset would fail the check below.
    std::uint64_t pad = 99;
    // Only n - 16 bytes are needed before the last block, plus 16 - pad of it.
    CHECK(plusaes::decrypt_cbc(c.data(), m, key.data(), 32, iv.data(), p.data(), n, &pad) == 0);
    CHECK(pad == 16 - n % 16);
    CHECK(std::memcmp(p.data(), data.data(), n) == 0);
    if (m == 16) {
      // A single block clears the whole buffer first: nothing after the text is left.
      std::vector<unsigned char> q(m, 0xAA);
      CHECK(plusaes::decrypt_cbc(c.data(), m, key.data(), 32, iv.data(), q.data(), m, &pad) == 0);
      for (std::uint64_t i = n; i < m; ++i) CHECK(q[i] == 0);
    }
  }
  // Decryption refusals.
  std::vector<unsigned char> c(32);
  // The marker bytes are checked once after all the refusals, to show that none of them wrote to
  // the start of out.
  std::fill(out.begin(), out.end(), 0xAA);
  std::uint64_t pad = 0;
  CHECK(plusaes::decrypt_cbc(c.data(), 20, key.data(), 32, iv.data(), out.data(), 64, &pad) == 1);
  CHECK(plusaes::decrypt_cbc(c.data(), 32, key.data(), 24 + 1, iv.data(), out.data(), 64, &pad) ==
        2);
  // With padding removal, 32 bytes shrink to between 16 and 31, so a capacity of 15 can never do.
  // Without removal all 32 are needed and 31 is refused.
  CHECK(plusaes::decrypt_cbc(c.data(), 32, key.data(), 32, iv.data(), out.data(), 15, &pad) == 3);
  CHECK(plusaes::decrypt_cbc(c.data(), 32, key.data(), 32, iv.data(), out.data(), 31, nullptr) ==
        3);
  // Empty input gets code 3 when padding is to be removed and code 1 when it is not.
  CHECK(plusaes::decrypt_cbc(c.data(), 0, key.data(), 32, iv.data(), out.data(), 64, &pad) == 3);
  CHECK(plusaes::decrypt_cbc(c.data(), 0, key.data(), 32, iv.data(), out.data(), 64, nullptr) ==
        1);
  CHECK(out[0] == 0xAA);
  // Last plaintext blocks with bad padding: ... 3 2 (p = 2, the byte before is
  // not 2), a pad byte of 17, a pad byte of 0.
  for (unsigned char tail : {2, 17, 0}) {
    std::vector<unsigned char> plain(32, 7);
    plain[31] = tail;
    plain[30] = 3;
    std::vector<unsigned char> enc32(32);
    // Encrypted unpadded so that the crafted tail reaches the decryption's padding check
    // unchanged.
    CHECK(plusaes::encrypt_cbc(plain.data(), 32, key.data(), 32, iv.data(), enc32.data(), 32,
                               false) == 0);
    CHECK(plusaes::decrypt_cbc(enc32.data(), 32, key.data(), 32, iv.data(), out.data(), 32,
                               &pad) == 4);
    // The pad byte is reported even on failure, so callers must look at the result code before
    // using it.
    CHECK(pad == tail);
  }
}

}  // namespace

int main() {
  block_vectors();
  cbc_vectors();
  result_codes();
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
