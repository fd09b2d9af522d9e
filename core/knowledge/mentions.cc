#include "knowledge/mentions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/text_case.h"

namespace korvane::graph {
namespace {

using Node = std::uint32_t;

// The root stands for the empty string. No name ends there (empty names are
// left out), so it doubles as "no node" in the suffix and name-end links.
constexpr Node kRoot = 0;
constexpr Node kNone = 0;
constexpr std::uint32_t kNoName = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kUnseen = std::string::npos;

// Below this many (text bytes) x (bytes of all names), searching the text
// once per name is faster than building the automaton, and it costs at most
// that many byte comparisons: an ordinary short text with a handful of names
// costs a microsecond or so that way, and about three times as much in one
// pass. Measured crossovers on ordinary prose lie near a million.
constexpr std::size_t kSearchBudget = std::size_t{1} << 18;

// The trie's edges below the root, keyed by (node, byte), in one
// open-addressing table: a node has at most 256 children, mostly one or two,
// and tens of thousands of names make too many nodes for a dense row each.
class EdgeTable {
 public:
  explicit EdgeTable(std::size_t max_edges) {
    std::size_t capacity = kMinCapacity;
    while (capacity < 2 * max_edges) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  Node find(Node node, unsigned char byte) const {
    const std::uint64_t k = key(node, byte);
    for (std::size_t at = slot(k);; at = (at + 1) & mask_) {
      if (slots_[at].key == k) return slots_[at].child;
      if (slots_[at].key == 0) return kNone;
    }
  }

  // REQUIRES: no edge (node, byte) yet, and fewer edges than `max_edges`.
  void insert(Node node, unsigned char byte, Node child) {
    const std::uint64_t k = key(node, byte);
    std::size_t at = slot(k);
    while (slots_[at].key != 0) at = (at + 1) & mask_;
    slots_[at] = Slot{k, child};
  }

 private:
  static constexpr std::size_t kMinCapacity = 16;
  // Fibonacci hashing: the multiplier spreads consecutive node numbers.
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

  // Never 0 (the empty slot): the root's edges are not kept here.
  static std::uint64_t key(Node node, unsigned char byte) {
    return (static_cast<std::uint64_t>(node) << 8) | byte;
  }
  std::size_t slot(std::uint64_t k) const {
    return static_cast<std::size_t>((k * kMultiplier) >> 32) & mask_;
  }

  struct Slot {
    std::uint64_t key = 0;  // 0: empty
    Node child = kNone;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// An Aho-Corasick automaton over the lowercased names that reports each name
// once, at its first occurrence. A name end is reported together with every
// name end that is a suffix of it (they end at the same byte), so the name
// ends that follow a reported one on its name-end links are reported too: the
// walk along those links stops at the first reported one. Each name end is
// thus visited once, and a text full of names that are suffixes of one
// another ("1", "11", "111") is still scanned in linear time.
class FirstMentionScanner {
 public:
  explicit FirstMentionScanner(const std::vector<std::string>& lowers);

  // Calls found(name index, byte offset) for every name `text` mentions, at
  // its first occurrence, in the order the occurrences end.
  template <typename Found>
  void scan(std::string_view text, Found&& found);

 private:
  struct TrieNode {
    Node parent = kRoot;
    Node fail = kRoot;        // the longest proper suffix in the trie
    Node end_link = kNone;    // the longest proper suffix that is a name end
    std::uint32_t depth = 0;  // bytes from the root
    std::uint32_t first_name = kNoName;  // a name ending here
    unsigned char byte = 0;   // on the edge from the parent
    bool reported = false;
  };

  Node child(Node node, unsigned char byte) const {
    return node == kRoot ? root_children_[byte] : edges_.find(node, byte);
  }
  bool is_end(Node node) const { return nodes_[node].first_name != kNoName; }
  Node add_node(Node parent, unsigned char byte);
  void link_suffixes();

  EdgeTable edges_;
  std::array<Node, 256> root_children_{};
  std::vector<TrieNode> nodes_;
  std::vector<std::uint32_t> next_name_;  // per name: another name ending at its node
  std::size_t live_ends_ = 0;             // name ends not yet reported
};

std::size_t total_bytes(const std::vector<std::string>& lowers) {
  std::size_t n = 0;
  for (const std::string& s : lowers) n += s.size();
  return n;
}

FirstMentionScanner::FirstMentionScanner(const std::vector<std::string>& lowers)
    : edges_(total_bytes(lowers)), next_name_(lowers.size(), kNoName) {
  nodes_.reserve(total_bytes(lowers) + 1);
  nodes_.emplace_back();  // the root
  for (std::uint32_t i = 0; i < lowers.size(); ++i) {
    if (lowers[i].empty()) continue;
    Node node = kRoot;
    for (char c : lowers[i]) {
      const auto byte = static_cast<unsigned char>(c);
      const Node next = child(node, byte);
      node = next != kNone ? next : add_node(node, byte);
    }
    if (!is_end(node)) ++live_ends_;
    next_name_[i] = nodes_[node].first_name;
    nodes_[node].first_name = i;
  }
  link_suffixes();
}

Node FirstMentionScanner::add_node(Node parent, unsigned char byte) {
  const auto node = static_cast<Node>(nodes_.size());
  TrieNode n;
  n.parent = parent;
  n.depth = nodes_[parent].depth + 1;
  n.byte = byte;
  nodes_.push_back(n);
  if (parent == kRoot) {
    root_children_[byte] = node;
  } else {
    edges_.insert(parent, byte, node);
  }
  return node;
}

// Fills the suffix and name-end links, shallow nodes first: a node's links
// are read off those of shallower nodes.
void FirstMentionScanner::link_suffixes() {
  const std::size_t n = nodes_.size();
  std::uint32_t max_depth = 0;
  for (const TrieNode& v : nodes_) max_depth = std::max(max_depth, v.depth);
  // Counting sort by depth.
  std::vector<Node> order(n);
  std::vector<std::size_t> start(max_depth + 2, 0);
  for (const TrieNode& v : nodes_) ++start[v.depth + 1];
  for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  for (Node v = 0; v < n; ++v) order[start[nodes_[v].depth]++] = v;

  for (Node v : order) {
    TrieNode& node = nodes_[v];
    if (node.depth < 2) continue;  // the root and its children fall back to the root
    Node f = nodes_[node.parent].fail;
    for (;;) {
      const Node next = child(f, node.byte);
      if (next != kNone) {
        f = next;
        break;
      }
      if (f == kRoot) break;
      f = nodes_[f].fail;
    }
    node.fail = f;
    node.end_link = is_end(f) ? f : nodes_[f].end_link;
  }
}

template <typename Found>
void FirstMentionScanner::scan(std::string_view text, Found&& found) {
  if (live_ends_ == 0) return;
  Node state = kRoot;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    for (;;) {
      const Node next = child(state, byte);
      if (next != kNone) {
        state = next;
        break;
      }
      if (state == kRoot) break;
      state = nodes_[state].fail;
    }
    for (Node end = is_end(state) ? state : nodes_[state].end_link;
         end != kNone && !nodes_[end].reported; end = nodes_[end].end_link) {
      TrieNode& hit = nodes_[end];
      const std::size_t pos = i + 1 - hit.depth;
      for (std::uint32_t name = hit.first_name; name != kNoName; name = next_name_[name]) {
        found(name, pos);
      }
      hit.reported = true;
      if (--live_ends_ == 0) return;
    }
  }
}

// The first position of each name: one pass over the text.
std::vector<std::size_t> first_in_one_pass(std::string_view lower_text,
                                           const std::vector<std::string>& lowers) {
  std::vector<std::size_t> first(lowers.size(), kUnseen);
  FirstMentionScanner(lowers).scan(lower_text,
                                   [&](std::uint32_t name, std::size_t pos) { first[name] = pos; });
  return first;
}

// The first position of each name: one search of the text per name.
std::vector<std::size_t> first_by_search(std::string_view lower_text,
                                         const std::vector<std::string>& lowers) {
  std::vector<std::size_t> first(lowers.size(), kUnseen);
  for (std::size_t i = 0; i < lowers.size(); ++i) {
    if (!lowers[i].empty()) first[i] = lower_text.find(lowers[i]);
  }
  return first;
}

std::vector<std::string> lowercase_names(const std::vector<std::string>& names) {
  std::vector<std::string> lowers;
  lowers.reserve(names.size());
  for (const std::string& name : names) lowers.push_back(lowercase_per_char(name));
  return lowers;
}

std::vector<Mention> in_position_order(const std::vector<std::string>& names,
                                       std::vector<std::string>& lowers,
                                       const std::vector<std::size_t>& first) {
  std::vector<Mention> mentions;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (first[i] == kUnseen) continue;
    mentions.push_back(Mention{first[i], lowers[i].size(), &names[i], std::move(lowers[i])});
  }
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const Mention& a, const Mention& b) { return a.pos < b.pos; });
  return mentions;
}

}  // namespace

std::vector<Mention> find_mentions(const std::string& lower_text,
                                   const std::vector<std::string>& names) {
  std::vector<std::string> lowers = lowercase_names(names);
  const std::size_t name_bytes = total_bytes(lowers);
  const bool small = name_bytes == 0 || lower_text.size() <= kSearchBudget / name_bytes;
  const std::vector<std::size_t> first =
      small ? first_by_search(lower_text, lowers) : first_in_one_pass(lower_text, lowers);
  return in_position_order(names, lowers, first);
}

std::vector<Mention> find_mentions_in_one_pass(const std::string& lower_text,
                                               const std::vector<std::string>& names) {
  std::vector<std::string> lowers = lowercase_names(names);
  return in_position_order(names, lowers, first_in_one_pass(lower_text, lowers));
}

}  // namespace korvane::graph
