// AES block cipher (FIPS-197) with CBC mode and optional PKCS#7 padding.
// Failures are result codes; only the key expansion throws, and the CBC
// routines check the key size before they reach it.
#ifndef TESSIVAR_CIPHER_AES_H
#define TESSIVAR_CIPHER_AES_H

#include <cstdint>
#include <vector>

namespace plusaes {

// Result codes of the CBC routines.
enum : int {
  kSuccess = 0,
  kErrorInvalidDataSize = 1,
  kErrorInvalidKeySize = 2,
  kErrorInvalidBufferSize = 3,
  kErrorInvalidPadding = 4,
};

namespace detail {

// One AES state: word c holds column c, row 0 in the least significant byte.
struct State {
  std::uint32_t w[4];
};

using RoundKeys = std::vector<State>;

extern const unsigned char kSbox[256];
extern const unsigned char kInvSbox[256];

// Nr + 1 round keys for a key of 16, 24 or 32 bytes; std::invalid_argument
// "Invalid key size" otherwise.
RoundKeys expand_key(const unsigned char* key, int key_size);

// Round keys of the equivalent inverse cipher (reversed, InvMixColumns applied
// to the inner ones), made once per decryption call.
RoundKeys inverse_round_keys(const RoundKeys& keys);

void mix_columns(State& s);
void inv_mix_columns(State& s);

void encrypt_state(const RoundKeys& keys, const unsigned char in[16], unsigned char out[16]);
// Takes the keys of inverse_round_keys.
void decrypt_state(const RoundKeys& inv_keys, const unsigned char in[16], unsigned char out[16]);

}  // namespace detail

// CBC encryption; with padding the output needs 16 * (size / 16 + 1) bytes.
// iv may be null (block 0 is then enciphered as it is). Empty data without
// padding is code 1: a call needs at least one block.
int encrypt_cbc(const unsigned char* data, std::uint64_t data_size, const unsigned char* key,
                std::uint64_t key_size, const unsigned char* iv, unsigned char* out,
                std::uint64_t out_size, bool pads);

// CBC decryption; with pad_size given the PKCS#7 padding is checked and
// removed and its length stored there. Empty data is code 1 without pad_size
// and code 3 with it.
int decrypt_cbc(const unsigned char* data, std::uint64_t data_size, const unsigned char* key,
                std::uint64_t key_size, const unsigned char* iv, unsigned char* out,
                std::uint64_t out_size, std::uint64_t* pad_size);

}  // namespace plusaes

#endif
