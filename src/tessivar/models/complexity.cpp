// Channel encoders and the path complexity of a journey table.
#include "complexity.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string_view>

#include "../functions.h"
#include "channel_text.h"
#include "text_index.h"

using channel_text::append_decimal;
using channel_text::is_blank_piece;
using channel_text::trim_blanks;

void encoding_channels_cpp(std::vector<std::string>* vy, std::string sep,
                           std::map<std::string, unsigned long>* channels,
                           std::vector<std::string>* names, unsigned long* nnames,
                           unsigned long* longest) {
  *nnames = 0;
  (*channels)["(start)"] = 0;
  names->push_back("(start)");
  *nnames = 1;
  *longest = 0;

  // A hash index in front of the ordered map: one lookup per piece without
  // copying it.
  TextIndex ix;
  for (const auto& e : *channels) ix.insert(e.first, e.second);

  const char c = sep_char(sep);
  std::string encoded;
  InterruptTicker tick;
  for (std::string& journey : *vy) {
    tick(journey.size() + 16);
    encoded.clear();
    unsigned long count = 0;
    const std::string_view text(journey);
    std::size_t b = 0;
    // Every piece ends at a separator or at the end of the text, as if the
    // separator had been appended.
    while (b <= text.size()) {
      std::size_t e = text.find(c, b);
      if (e == std::string_view::npos) e = text.size();
      const std::string_view piece = text.substr(b, e - b);
      b = e + 1;
      if (is_blank_piece(piece)) continue;
      const std::string_view name = trim_blanks(piece);
      unsigned long id = *nnames;
      if (!ix.find(name, id)) {
        channels->emplace(std::string(name), id);
        ix.insert(name, id);
        names->emplace_back(name);
        ++*nnames;
      }
      if (count) encoded.push_back(' ');
      append_decimal(encoded, id);
      ++count;
    }
    journey.assign(encoded);
    if (count > *longest) *longest = count;
  }

  (*channels)["(conversion)"] = *nnames;
  names->push_back("(conversion)");
  ++*nnames;
  (*channels)["(null)"] = *nnames;
  names->push_back("(null)");
  ++*nnames;
}

namespace {

// Groups of states as a union-find over group numbers. A merge always keeps
// the smaller number, so every group's root is its lowest number: the same
// numbers as moving the members of the later groups one by one.
struct Groups {
  std::vector<unsigned long> parent, size;

  unsigned long open(unsigned long members) {
    parent.push_back(parent.size());
    size.push_back(members);
    return parent.size() - 1;
  }
  unsigned long find(unsigned long g) {
    unsigned long r = g;
    while (parent[r] != r) r = parent[r];
    while (parent[g] != r) {
      const unsigned long next = parent[g];
      parent[g] = r;
      g = next;
    }
    return r;
  }
  // h into g, both roots, g < h.
  void merge(unsigned long g, unsigned long h) {
    parent[h] = g;
    size[g] += size[h];
    size[h] = 0;
  }
};

constexpr unsigned long kNoGroup = ~0UL;

}  // namespace

void encoding_channels_high_order_cpp(std::vector<std::string>* vy, unsigned long order,
                                      std::map<std::string, unsigned long>* /*unused_channels*/,
                                      std::vector<std::string>* /*unused_names*/,
                                      std::map<std::string, unsigned long>* states,
                                      std::map<unsigned long, std::vector<long>>* state_items,
                                      std::vector<std::string>* state_names,
                                      unsigned long* nstates,
                                      std::map<unsigned long, unsigned long>* state_group,
                                      std::vector<unsigned long>* /*unused*/,
                                      std::map<unsigned long, unsigned long>* group_size) {
  if (order == 0) throw std::invalid_argument("the order of the states must be at least 1");
  *nstates = 0;
  (*states)["(start)"] = 0;
  state_names->push_back("(start)");
  *nstates = 1;

  TextIndex ix;
  for (const auto& e : *states) ix.insert(e.first, e.second);
  // Group of every state id (kNoGroup until it has one); ids not made here
  // (a caller's map) have none.
  std::vector<unsigned long> group_of(*nstates, kNoGroup);
  Groups groups;

  std::string body;
  std::vector<std::size_t> starts;
  std::vector<unsigned long> fresh, joined;
  InterruptTicker tick;
  for (std::string& journey : *vy) {
    tick(journey.size() + 16);
    fresh.clear();
    joined.clear();
    body.assign("0 ");
    starts.clear();
    const std::string_view text(journey);
    if (!text.empty()) {
      starts.push_back(0);
      for (std::size_t p = 0; p < text.size(); ++p)
        if (text[p] == ' ') starts.push_back(p + 1);
      const std::size_t n = starts.size();
      const std::size_t k = order < n ? static_cast<std::size_t>(order) : n;
      unsigned long prev = kNoGroup;
      for (std::size_t s = 0; s + k <= n; ++s) {
        const std::size_t from = starts[s];
        const std::size_t to = s + k < n ? starts[s + k] - 1 : text.size();
        const std::string_view window = text.substr(from, to - from);
        // A window costs a hash lookup, a new state a few allocations and
        // an ordered insertion: far more than the bytes of the journey.
        tick(window.size() + 64);
        unsigned long id = *nstates;
        if (!ix.find(window, id)) {
          tick(1024);
          const std::string key(window);
          // The window's ids, then one -1 when it is shorter than the order:
          // readers stop at the first negative entry, and a large order
          // costs no memory per state.
          const unsigned long entries = k < order ? k + 1 : k;
          state_items->emplace(id, split_string(key, entries));
          states->emplace(key, id);
          ix.insert(window, id);
          state_names->push_back(key);
          group_of.push_back(kNoGroup);
          ++*nstates;
        }
        if (id == prev) continue;
        append_decimal(body, id);
        body.push_back(' ');
        if (id < group_of.size() && group_of[id] != kNoGroup)
          joined.push_back(groups.find(group_of[id]));
        else if (id < group_of.size())
          fresh.push_back(id);
        prev = id;
      }
    }
    // A journey of millions of windows sorts them within the loop's count.
    std::sort(fresh.begin(), fresh.end(), TickingLess(tick, std::less<>()));
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    std::sort(joined.begin(), joined.end(), TickingLess(tick, std::less<>()));
    joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
    if (!fresh.empty()) {
      unsigned long g;
      if (joined.empty()) {
        g = groups.open(fresh.size());
      } else {
        g = joined[0];
        groups.size[g] += fresh.size();
      }
      for (unsigned long s : fresh) group_of[s] = g;
    }
    for (std::size_t j = 1; j < joined.size(); ++j) groups.merge(joined[0], joined[j]);
    body.push_back('e');
    journey.swap(body);
  }

  (*states)["(conversion)"] = *nstates;
  state_names->push_back("(conversion)");
  ++*nstates;
  (*states)["(null)"] = *nstates;
  state_names->push_back("(null)");
  ++*nstates;

  for (unsigned long s = 0; s < group_of.size(); ++s) {
    tick(64);
    if (group_of[s] != kNoGroup) (*state_group)[s] = groups.find(group_of[s]);
  }
  for (unsigned long g = 0; g < groups.size.size(); ++g) {
    tick(64);
    (*group_size)[g] = groups.size[g];
  }
}

void describe_complexity_cpp(std::vector<std::string>* vy, unsigned long order, std::string sep,
                             unsigned long* nnames, unsigned long* nstates,
                             std::vector<unsigned long>* group_sizes) {
  if (order == 0) throw std::invalid_argument("order must be at least 1");
  {
    std::map<std::string, unsigned long> channels;
    std::vector<std::string> names;
    unsigned long longest = 0;
    encoding_channels_cpp(vy, sep, &channels, &names, nnames, &longest);
  }
  struct States {
    std::map<std::string, unsigned long> states;
    std::map<unsigned long, std::vector<long>> state_items;
    std::vector<std::string> state_names;
    std::map<unsigned long, unsigned long> state_group, group_size;
    std::size_t nodes() const { return states.size() + state_items.size(); }
  };
  const FreedLater<States> s;
  encoding_channels_high_order_cpp(vy, order, nullptr, nullptr, &s->states, &s->state_items,
                                   &s->state_names, nstates, &s->state_group, nullptr,
                                   &s->group_size);
  for (const auto& e : s->group_size) group_sizes->push_back(e.second);
}

void describe_complexity_2_cpp(std::vector<std::string>* vy, std::string sep,
                               unsigned long* nnames) {
  std::map<std::string, unsigned long> channels;
  std::vector<std::string> names;
  unsigned long longest = 0;
  encoding_channels_cpp(vy, sep, &channels, &names, nnames, &longest);
}

std::list<std::vector<double>> describe_complexity_py(std::vector<std::string>& vy,
                                                      unsigned long order, std::string sep) {
  unsigned long nnames = 0, nstates = 0;
  std::vector<unsigned long> sizes;
  const double npaths = static_cast<double>(vy.size());
  describe_complexity_cpp(&vy, order, sep, &nnames, &nstates, &sizes);
  std::list<std::vector<double>> res;
  res.push_back({npaths});
  res.push_back({static_cast<double>(nnames - 3)});
  res.push_back({static_cast<double>(nstates - 3)});
  res.emplace_back(sizes.begin(), sizes.end());
  return res;
}
