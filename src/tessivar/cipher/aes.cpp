// AES (FIPS-197) with 32-bit lookup tables: SubBytes, ShiftRows and
// MixColumns of a round are four table lookups per column. The substitution
// tables are computed from their definition (multiplicative inverse in
// GF(2^8) followed by the affine map) at compile time.
#include "cipher/aes.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace plusaes {
namespace detail {
namespace {

// Multiplies by 2 in GF(2^8). The cast drops bit 8, and 0x1B folds it back in when it was set:
// 0x57 gives 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
constexpr unsigned char xtime(unsigned char a) {
  return static_cast<unsigned char>((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add product: a is doubled for each bit of b and added by XOR where the bit is set.
// 0x57 times 0x13 is 0x57 ^ 0xAE ^ 0x07 = 0xFE.
constexpr unsigned char gmul(unsigned char a, unsigned char b) {
  unsigned char r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// n must lie in 1 to 7; the cast drops the bits that the left shift moves above bit 7, which the
// right shift brings back at the bottom.
constexpr unsigned char rotl8(unsigned char x, int n) {
  return static_cast<unsigned char>((x << n) | (x >> (8 - n)));
}

constexpr std::array<unsigned char, 256> make_sbox() {
  std::array<unsigned char, 256> s{};
  for (int x = 0; x < 256; ++x) {
    // x^254 is the multiplicative inverse (0 maps to 0).
    unsigned char inv = 1, base = static_cast<unsigned char>(x);
    // Square and multiply: 254 is binary 11111110, so inv gathers x^2, x^4 and so on up to x^128.
    // For x = 1 the inverse is 1 and the affine map gives 0x1F ^ 0x63 = 0x7C.
    for (int e = 254; e; e >>= 1) {
      if (e & 1) inv = gmul(inv, base);
      base = gmul(base, base);
    }
    if (x == 0) inv = 0;
    s[x] = static_cast<unsigned char>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                      rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

constexpr std::array<unsigned char, 256> kS = make_sbox();

// The substitution is a permutation, so this loop fills each slot exactly once: kS[1] is 0x7C,
// hence slot 0x7C holds 1.
constexpr std::array<unsigned char, 256> make_inv_sbox() {
  std::array<unsigned char, 256> s{};
  for (int x = 0; x < 256; ++x) s[kS[x]] = static_cast<unsigned char>(x);
  return s;
}

constexpr std::array<unsigned char, 256> kIS = make_inv_sbox();

constexpr std::uint32_t word(unsigned char r0, unsigned char r1, unsigned char r2,
                             unsigned char r3) {
  // Each byte is widened before its shift, since a promoted int could not hold a byte of 0x80 or
  // more moved up by 24. word(1, 2, 3, 4) is 0x04030201.
  return static_cast<std::uint32_t>(r0) | (static_cast<std::uint32_t>(r1) << 8) |
         (static_cast<std::uint32_t>(r2) << 16) | (static_cast<std::uint32_t>(r3) << 24);
}

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined. The table
// builders therefore handle row 0 without calling it.
constexpr std::uint32_t rotl32(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

using Table = std::array<std::array<std::uint32_t, 256>, 4>;

// te[r][x]: the column that a byte x in row r contributes after SubBytes and
// MixColumns; td[r][x] the same for InvSubBytes and InvMixColumns.
constexpr Table make_te() {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    const unsigned char a = kS[x];
    // The first column of the MixColumns matrix times a. For x = 0, a is 0x63 and w is 0xA56363C6;
    // the matrix is circulant, so row 1 is the same word rotated by 8 bits, 0x6363C6A5.
    const std::uint32_t w = word(gmul(a, 2), a, a, gmul(a, 3));
    for (int r = 0; r < 4; ++r) t[r][x] = r ? rotl32(w, 8 * r) : w;
  }
  return t;
}

constexpr Table make_td() {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    const unsigned char a = kIS[x];
    // The same construction with the inverse matrix: for x = 0, a is 0x52 and w is 0x50A7F451.
    const std::uint32_t w = word(gmul(a, 14), gmul(a, 9), gmul(a, 13), gmul(a, 11));
    for (int r = 0; r < 4; ++r) t[r][x] = r ? rotl32(w, 8 * r) : w;
  }
  return t;
}

// Both tables are constants of 4 x 256 words, 4096 bytes each, so no start-up code has to run
// before the first encryption.
constexpr Table kTe = make_te();
constexpr Table kTd = make_td();

// Assembled byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p. store_word is its exact inverse.
inline std::uint32_t load_word(const unsigned char* p) {
  return word(p[0], p[1], p[2], p[3]);
}

inline void store_word(std::uint32_t w, unsigned char* p) {
  p[0] = static_cast<unsigned char>(w);
  p[1] = static_cast<unsigned char>(w >> 8);
  p[2] = static_cast<unsigned char>(w >> 16);
  p[3] = static_cast<unsigned char>(w >> 24);
}

inline unsigned char byte_of(std::uint32_t w, int r) {
  return static_cast<unsigned char>(w >> (8 * r));
}

inline std::uint32_t sub_word(std::uint32_t w) {
  return word(kS[byte_of(w, 0)], kS[byte_of(w, 1)], kS[byte_of(w, 2)], kS[byte_of(w, 3)]);
}

// MixColumns (inverse with inv) of one column word.
inline std::uint32_t mix_word(std::uint32_t w, bool inv) {
  const unsigned char a0 = byte_of(w, 0), a1 = byte_of(w, 1), a2 = byte_of(w, 2),
                      a3 = byte_of(w, 3);
  // A column DB 13 53 45 (hexadecimal, row 0 first) becomes 8E 4D A1 BC here, and the inverse
  // branch turns that back.
  if (!inv)
    return word(static_cast<unsigned char>(gmul(a0, 2) ^ gmul(a1, 3) ^ a2 ^ a3),
                static_cast<unsigned char>(a0 ^ gmul(a1, 2) ^ gmul(a2, 3) ^ a3),
                static_cast<unsigned char>(a0 ^ a1 ^ gmul(a2, 2) ^ gmul(a3, 3)),
                static_cast<unsigned char>(gmul(a0, 3) ^ a1 ^ a2 ^ gmul(a3, 2)));
  return word(static_cast<unsigned char>(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9)),
              static_cast<unsigned char>(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13)),
              static_cast<unsigned char>(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11)),
              static_cast<unsigned char>(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14)));
}

// dst may be the same block as a or b, because byte i is read before it is written; the padding
// step of encrypt_cbc relies on this.
inline void xor_block(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < 16; ++i) dst[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

// The round count doubles as the validity test: 0 marks an unsupported key size, and callers check
// for it before expanding a key.
int rounds_of(std::uint64_t key_size) {
  return key_size == 16 ? 10 : key_size == 24 ? 12 : key_size == 32 ? 14 : 0;
}

}  // namespace

// A plain array cannot be initialised from a std::array, so the macros spell out its 256 elements.
// They are undefined afterwards because the next table reuses their names over kIS.
const unsigned char kSbox[256] = {
#define S4(i) kS[i], kS[i + 1], kS[i + 2], kS[i + 3]
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
#define S64(i) S16(i), S16(i + 16), S16(i + 32), S16(i + 48)
    S64(0), S64(64), S64(128), S64(192)};
#undef S4
#undef S16
#undef S64
const unsigned char kInvSbox[256] = {
#define S4(i) kIS[i], kIS[i + 1], kIS[i + 2], kIS[i + 3]
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
#define S64(i) S16(i), S16(i + 16), S16(i + 32), S16(i + 48)
    S64(0), S64(64), S64(128), S64(192)};
#undef S4
#undef S16
#undef S64

RoundKeys expand_key(const unsigned char* key, int key_size) {
  // A negative size is mapped to 0 first, so it is refused like any other wrong size.
  const int nr = rounds_of(static_cast<std::uint64_t>(key_size < 0 ? 0 : key_size));
  if (nr == 0) throw std::invalid_argument("Invalid key size");
  const int nk = key_size / 4;
  // Four words for each round key, including the one applied before round 1: 44, 52 or 60 words
  // for keys of 16, 24 or 32 bytes.
  const int total = 4 * (nr + 1);
  std::vector<std::uint32_t> w(static_cast<std::size_t>(total));
  for (int i = 0; i < nk; ++i) w[i] = load_word(key + 4 * i);
  std::uint32_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    std::uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      // RotWord moves row 1 to row 0: a right rotation of the little-endian word.
      temp = sub_word((temp >> 8) | (temp << 24)) ^ rcon;
      // The constant doubles in GF(2^8) at each use: 1, 2, 4 up to 0x80, then 0x1B and 0x36. It
      // sits in the low byte, so it touches row 0 only.
      rcon = xtime(static_cast<unsigned char>(rcon));
    } else if (nk == 8 && i % nk == 4) {
      // Only 32-byte keys take this extra substitution, halfway between two rotated words: at i =
      // 12, 20 and so on.
      temp = sub_word(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  // Round keys are cut every four words whatever the key length: with a 24-byte key, round 1 holds
  // the last two key words and the first two derived ones.
  RoundKeys keys(static_cast<std::size_t>(nr + 1));
  for (int r = 0; r <= nr; ++r)
    for (int c = 0; c < 4; ++c) keys[r].w[c] = w[4 * r + c];
  return keys;
}

RoundKeys inverse_round_keys(const RoundKeys& keys) {
  const std::size_t n = keys.size();
  RoundKeys inv(n);
  for (std::size_t r = 0; r < n; ++r) {
    inv[r] = keys[n - 1 - r];
    // decrypt_state adds an inner round key after InvMixColumns. The map is linear, so the key
    // must go through it too; the outer two keys are added where no InvMixColumns applies.
    if (r != 0 && r != n - 1)
      for (int c = 0; c < 4; ++c) inv[r].w[c] = mix_word(inv[r].w[c], true);
  }
  return inv;
}

void mix_columns(State& s) {
  for (int c = 0; c < 4; ++c) s.w[c] = mix_word(s.w[c], false);
}

void inv_mix_columns(State& s) {
  for (int c = 0; c < 4; ++c) s.w[c] = mix_word(s.w[c], true);
}

// keys must come from expand_key, as the round count is taken from its size. The input is read in
// full before the first write, so in and out may be the same block.
void encrypt_state(const RoundKeys& keys, const unsigned char in[16], unsigned char out[16]) {
  const int nr = static_cast<int>(keys.size()) - 1;
  std::uint32_t s0 = load_word(in) ^ keys[0].w[0], s1 = load_word(in + 4) ^ keys[0].w[1],
                s2 = load_word(in + 8) ^ keys[0].w[2], s3 = load_word(in + 12) ^ keys[0].w[3];
  const auto& t0 = kTe[0];
  const auto& t1 = kTe[1];
  const auto& t2 = kTe[2];
  const auto& t3 = kTe[3];
  for (int r = 1; r < nr; ++r) {
    const std::uint32_t* k = keys[r].w;
    // Column c takes row i from column c + i (ShiftRows).
    const std::uint32_t n0 = t0[s0 & 0xFF] ^ t1[(s1 >> 8) & 0xFF] ^ t2[(s2 >> 16) & 0xFF] ^
                             t3[s3 >> 24] ^ k[0];
    const std::uint32_t n1 = t0[s1 & 0xFF] ^ t1[(s2 >> 8) & 0xFF] ^ t2[(s3 >> 16) & 0xFF] ^
                             t3[s0 >> 24] ^ k[1];
    const std::uint32_t n2 = t0[s2 & 0xFF] ^ t1[(s3 >> 8) & 0xFF] ^ t2[(s0 >> 16) & 0xFF] ^
                             t3[s1 >> 24] ^ k[2];
    const std::uint32_t n3 = t0[s3 & 0xFF] ^ t1[(s0 >> 8) & 0xFF] ^ t2[(s1 >> 16) & 0xFF] ^
                             t3[s2 >> 24] ^ k[3];
    // The columns are replaced only once all four new ones exist, since each of them reads a byte
    // from every old column.
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
  }
  // The last round has no MixColumns, so it uses the bare substitution table. The mask wraps the
  // column: for c = 3, row 1 comes from column 0.
  const std::uint32_t* k = keys[nr].w;
  const std::uint32_t s[4] = {s0, s1, s2, s3};
  for (int c = 0; c < 4; ++c)
    store_word(word(kS[byte_of(s[c], 0)], kS[byte_of(s[(c + 1) & 3], 1)],
                    kS[byte_of(s[(c + 2) & 3], 2)], kS[byte_of(s[(c + 3) & 3], 3)]) ^
                   k[c],
               out + 4 * c);
}

// Has the shape of encrypt_state, but works only with keys already reversed and mixed; the plain
// output of expand_key would give wrong text.
void decrypt_state(const RoundKeys& inv_keys, const unsigned char in[16], unsigned char out[16]) {
  const int nr = static_cast<int>(inv_keys.size()) - 1;
  std::uint32_t s0 = load_word(in) ^ inv_keys[0].w[0], s1 = load_word(in + 4) ^ inv_keys[0].w[1],
                s2 = load_word(in + 8) ^ inv_keys[0].w[2],
                s3 = load_word(in + 12) ^ inv_keys[0].w[3];
  const auto& t0 = kTd[0];
  const auto& t1 = kTd[1];
  const auto& t2 = kTd[2];
  const auto& t3 = kTd[3];
  for (int r = 1; r < nr; ++r) {
    const std::uint32_t* k = inv_keys[r].w;
    // Column c takes row i from column c - i (InvShiftRows).
    const std::uint32_t n0 = t0[s0 & 0xFF] ^ t1[(s3 >> 8) & 0xFF] ^ t2[(s2 >> 16) & 0xFF] ^
                             t3[s1 >> 24] ^ k[0];
    const std::uint32_t n1 = t0[s1 & 0xFF] ^ t1[(s0 >> 8) & 0xFF] ^ t2[(s3 >> 16) & 0xFF] ^
                             t3[s2 >> 24] ^ k[1];
    const std::uint32_t n2 = t0[s2 & 0xFF] ^ t1[(s1 >> 8) & 0xFF] ^ t2[(s0 >> 16) & 0xFF] ^
                             t3[s3 >> 24] ^ k[2];
    const std::uint32_t n3 = t0[s3 & 0xFF] ^ t1[(s2 >> 8) & 0xFF] ^ t2[(s1 >> 16) & 0xFF] ^
                             t3[s0 >> 24] ^ k[3];
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
  }
  const std::uint32_t* k = inv_keys[nr].w;
  const std::uint32_t s[4] = {s0, s1, s2, s3};
  // (c + 3) & 3 is c - 1 without going negative: column 0 takes row 1 from column 3.
  for (int c = 0; c < 4; ++c)
    store_word(word(kIS[byte_of(s[c], 0)], kIS[byte_of(s[(c + 3) & 3], 1)],
                    kIS[byte_of(s[(c + 2) & 3], 2)], kIS[byte_of(s[(c + 1) & 3], 3)]) ^
                   k[c],
               out + 4 * c);
}

}  // namespace detail

int encrypt_cbc(const unsigned char* data, std::uint64_t data_size, const unsigned char* key,
                std::uint64_t key_size, const unsigned char* iv, unsigned char* out,
                std::uint64_t out_size, bool pads) {
  if (data_size % 16 != 0 && !pads) return kErrorInvalidDataSize;
  if (data_size == 0 && !pads) return kErrorInvalidDataSize;
  if (detail::rounds_of(key_size) == 0) return kErrorInvalidKeySize;
  const std::uint64_t full = data_size / 16;
  // With padding, 20 bytes need 32 and 32 bytes need 48. All checks come before the first write,
  // so a refused call leaves out untouched.
  const std::uint64_t required = pads ? 16 * (full + 1) : data_size;
  if (out_size < required) return kErrorInvalidBufferSize;
  const detail::RoundKeys keys = detail::expand_key(key, static_cast<int>(key_size));

  unsigned char block[16];
  const unsigned char* prev = iv;
  for (std::uint64_t k = 0; k < full; ++k) {
    if (prev)
      detail::xor_block(block, data + 16 * k, prev);
    else
      std::memcpy(block, data + 16 * k, 16);
    detail::encrypt_state(keys, block, out + 16 * k);
    // The next block is chained to the ciphertext just written, so out must stay unchanged during
    // the loop.
    prev = out + 16 * k;
  }
  if (pads) {
    // Always at least one pad byte: a whole block of 16 when the data fills its blocks.
    const std::uint64_t rest = data_size % 16;
    // 5 leftover bytes give eleven bytes of value 11. The block is filled with the pad value
    // first, then the leftover data is laid over its start.
    const unsigned char pad = static_cast<unsigned char>(16 - rest);
    std::memset(block, pad, 16);
    if (rest) std::memcpy(block, data + 16 * full, rest);
    if (prev) detail::xor_block(block, block, prev);
    detail::encrypt_state(keys, block, out + 16 * full);
  }
  return kSuccess;
}

int decrypt_cbc(const unsigned char* data, std::uint64_t data_size, const unsigned char* key,
                std::uint64_t key_size, const unsigned char* iv, unsigned char* out,
                std::uint64_t out_size, std::uint64_t* pad_size) {
  if (data_size % 16 != 0) return kErrorInvalidDataSize;
  if (data_size == 0 && !pad_size) return kErrorInvalidDataSize;
  if (detail::rounds_of(key_size) == 0) return kErrorInvalidKeySize;
  // Padding takes at least one byte, so out may be up to one block shorter than the data. The test
  // for empty data comes first because data_size - 16 would wrap around.
  if (data_size == 0 || out_size < (pad_size ? data_size - 16 : data_size))
    return kErrorInvalidBufferSize;
  const detail::RoundKeys keys =
      detail::inverse_round_keys(detail::expand_key(key, static_cast<int>(key_size)));

  const std::uint64_t n = data_size / 16;
  unsigned char plain[16];
  // Every block but the last goes straight to the output.
  for (std::uint64_t k = 0; k + 1 < n; ++k) {
    detail::decrypt_state(keys, data + 16 * k, plain);
    // The previous ciphertext block is read from data after out has received earlier plaintext, so
    // the two buffers must not overlap.
    const unsigned char* prev = k ? data + 16 * (k - 1) : iv;
    if (prev)
      detail::xor_block(out + 16 * k, plain, prev);
    else
      std::memcpy(out + 16 * k, plain, 16);
  }
  // The last block goes to a scratch block of its own.
  unsigned char last[16];
  // How much of this block is text is known only after the padding is checked, and out may have no
  // room for all 16 bytes.
  detail::decrypt_state(keys, data + 16 * (n - 1), plain);
  const unsigned char* prev = n > 1 ? data + 16 * (n - 2) : iv;
  if (prev)
    detail::xor_block(last, plain, prev);
  else
    std::memcpy(last, plain, 16);
  // For a single block, the whole of out is cleared up to out_size, before the padding is checked.
  if (n == 1) std::memset(out, 0, out_size);

  if (!pad_size) {
    std::memcpy(out + 16 * (n - 1), last, 16);
    return kSuccess;
  }
  // The last byte gives the pad length, and it is stored even when the check then fails. With p =
  // 3, bytes 13 to 15 must all be 3.
  const unsigned char p = last[15];
  *pad_size = p;
  // A pad byte of 0 is never written by encryption: it is invalid padding.
  if (p == 0 || p > 16) return kErrorInvalidPadding;
  for (int i = 16 - p; i < 16; ++i)
    if (last[i] != p) return kErrorInvalidPadding;
  // The exact room is checked now that p is known; a full pad block, p = 16, copies nothing.
  if (out_size < 16 * (n - 1) + 16 - p) return kErrorInvalidBufferSize;
  std::memcpy(out + 16 * (n - 1), last, 16 - p);
  return kSuccess;
}

}  // namespace plusaes
