// Hash index from text to id, shared by the encoders that look channel
// names and keys up once per journey.
#ifndef TESSIVAR_TEXT_INDEX_H
#define TESSIVAR_TEXT_INDEX_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Hash index from text to id, looked up by string_view so that a channel
// piece or a window of the encoded path is found without being copied.
class TextIndex {
 public:
  bool find(std::string_view k, unsigned long& id) const {
    if (slots_.empty()) return false;
    const std::uint64_t h = hash(k);
    for (std::size_t p = h & mask_;; p = (p + 1) & mask_) {
      const Slot& e = slots_[p];
      if (e.key == 0) return false;
      if (e.hash == h && keys_[e.key - 1] == k) {
        id = e.id;
        return true;
      }
    }
  }
  void insert(std::string_view k, unsigned long id) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    keys_.emplace_back(k);
    place(Slot{hash(k), id, keys_.size()});
  }

 private:
  struct Slot {
    std::uint64_t hash;
    unsigned long id;
    std::size_t key;  // 1-based position in keys_, 0 for an empty slot
  };
  static std::uint64_t hash(std::string_view k) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char ch : k) h = (h ^ ch) * 1099511628211ULL;
    return h ^ (h >> 29);
  }
  void place(const Slot& s) {
    std::size_t p = s.hash & mask_;
    while (slots_[p].key != 0) p = (p + 1) & mask_;
    slots_[p] = s;
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()), Slot{0, 0, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& e : old)
      if (e.key != 0) place(e);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::string> keys_;
};


#endif
