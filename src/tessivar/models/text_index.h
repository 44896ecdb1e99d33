// Hash index from text to id, shared by the encoders that look channel
// names and keys up once per journey.
#ifndef TESSIVAR_TEXT_INDEX_H
#define TESSIVAR_TEXT_INDEX_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../functions.h"

// Hash index from text to id, looked up by string_view so that a channel
// piece or a window of the encoded path is found without being copied.
// Short keys (most channel names, state and coalition keys) are kept inside
// their slot, so a lookup of a large index touches one cache line.
class TextIndex {
 public:
  bool find(std::string_view k, unsigned long& id) const { return find(k, hash(k), id); }
  // The same with the key's hash computed beforehand (see prefetch).
  bool find(std::string_view k, std::uint64_t h, unsigned long& id) const {
    if (slots_.empty()) return false;
    for (std::size_t p = h & mask_;; p = (p + 1) & mask_) {
      const Slot& e = slots_[p];
      if (e.len == kEmpty) return false;
      if (e.hash == h && equal(e, k)) {
        id = e.id;
        return true;
      }
    }
  }
  void insert(std::string_view k, unsigned long id) { insert(k, hash(k), id); }
  void insert(std::string_view k, std::uint64_t h, unsigned long id) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    ++count_;
    Slot s;
    s.hash = h;
    s.id = id;
    if (k.size() <= kInline) {
      s.len = static_cast<unsigned char>(k.size());
      if (!k.empty()) std::memcpy(s.text, k.data(), k.size());
    } else {
      s.len = kLong;
      const std::uint64_t ref = long_.size();
      std::memcpy(s.text, &ref, sizeof(ref));
      long_.emplace_back(k);
    }
    place(slots_, mask_, s);
  }

  static std::uint64_t hash(std::string_view k) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char ch : k) h = (h ^ ch) * 1099511628211ULL;
    return h ^ (h >> 29);
  }
  // Starts loading the first slot a lookup of hash h reads, so that a caller
  // with other work to do meanwhile does not wait for it.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }

 private:
  static constexpr unsigned char kInline = 14;
  static constexpr unsigned char kLong = 0xFE;   // text holds a position in long_
  static constexpr unsigned char kEmpty = 0xFF;  // free slot
  struct alignas(32) Slot {
    std::uint64_t hash = 0;
    unsigned long id = 0;
    unsigned char len = kEmpty;
    char text[15] = {};
  };
  bool equal(const Slot& e, std::string_view k) const {
    if (e.len != kLong) return e.len == k.size() && std::memcmp(e.text, k.data(), k.size()) == 0;
    std::uint64_t ref;
    std::memcpy(&ref, e.text, sizeof(ref));
    return long_[ref] == k;
  }
  static void place(std::vector<Slot>& slots, std::size_t mask, const Slot& s) {
    std::size_t p = s.hash & mask;
    while (slots[p].len != kEmpty) p = (p + 1) & mask;
    slots[p] = s;
  }
  // The rehash of an index of millions of keys answers Ctrl-C; the index is
  // replaced only once the larger one is complete.
  void grow() {
    std::vector<Slot> bigger(std::max<std::size_t>(64, 2 * slots_.size()));
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& e : slots_) {
      tick_(8);
      if (e.len != kEmpty) place(bigger, mask, e);
    }
    slots_.swap(bigger);
    mask_ = mask;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::vector<std::string> long_;
  InterruptTicker tick_;
};

#endif
