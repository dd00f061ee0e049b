// Hand-written: neither the standard library nor Boost offers a multi-pattern substring search.
#include "internal/store/accruals/inmemory/matcher.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace inmemory {

namespace {

struct Edge {
  std::uint32_t parent;
  std::uint32_t child;
  unsigned char byte;
};

}  // namespace

Matcher::Matcher(Rules rules) : rules_(std::move(rules)) {
  // Visiting the texts in sorted order lets the trie grow along a single path:
  // each text shares its longest common prefix with the previous one, and each
  // node's children are created in increasing byte order.
  std::vector<std::uint32_t> order(rules_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return rules_[a]->Match < rules_[b]->Match;
  });

  std::vector<std::int32_t> own{kNone};  // rule whose Match ends exactly at the node
  std::vector<Edge> edges;
  std::vector<std::uint32_t> path{0};  // path[d]: the node of the current text's first d bytes
  std::string_view prev;
  for (std::uint32_t index : order) {
    std::string_view text = rules_[index]->Match;
    weight_ += text.size() + 1;
    std::size_t common = 0;
    while (common < prev.size() && common < text.size() && prev[common] == text[common]) ++common;
    path.resize(common + 1);
    for (std::size_t d = common; d < text.size(); ++d) {
      auto node = static_cast<std::uint32_t>(own.size());
      own.push_back(kNone);
      edges.push_back({path[d], node, static_cast<unsigned char>(text[d])});
      path.push_back(node);
    }
    own[path[text.size()]] = static_cast<std::int32_t>(index);
    prev = text;
  }

  // Lay the edges out per node; creation order already sorts each node's bytes.
  nodes_.resize(own.size());
  for (const Edge& e : edges) ++nodes_[e.parent].edge_count;
  std::uint32_t next_edge = 0;
  for (Node& n : nodes_) {
    n.first_edge = next_edge;
    next_edge += n.edge_count;
  }
  edge_bytes_.resize(edges.size());
  edge_targets_.resize(edges.size());
  std::vector<std::uint32_t> filled(nodes_.size(), 0);
  for (const Edge& e : edges) {
    std::uint32_t at = nodes_[e.parent].first_edge + filled[e.parent]++;
    edge_bytes_[at] = e.byte;
    edge_targets_[at] = e.child;
    if (e.parent == 0) root_next_[e.byte] = e.child;
  }
  edges = {};
  filled = {};

  // Failure links breadth first: a node's link is found from its parent's,
  // which is shallower and therefore already set.
  nodes_[0].out = own[0];
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  queue.push_back(0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::uint32_t u = queue[head];
    const Node& parent = nodes_[u];
    for (std::uint32_t e = parent.first_edge; e < parent.first_edge + parent.edge_count; ++e) {
      std::uint32_t v = edge_targets_[e];
      std::uint32_t fail = u == 0 ? 0 : step(nodes_[u].fail, edge_bytes_[e]);
      nodes_[v].fail = fail;
      nodes_[v].out = own[v] != kNone ? own[v] : nodes_[fail].out;
      queue.push_back(v);
    }
  }
}

std::int32_t Matcher::child(std::uint32_t s, unsigned char c) const {
  const Node& n = nodes_[s];
  const unsigned char* begin = edge_bytes_.data() + n.first_edge;
  const unsigned char* end = begin + n.edge_count;
  const unsigned char* it;
  if (n.edge_count <= 8) {
    it = std::find(begin, end, c);
  } else {
    it = std::lower_bound(begin, end, c);
    if (it != end && *it != c) it = end;
  }
  if (it == end) return kNone;
  return static_cast<std::int32_t>(edge_targets_[n.first_edge + (it - begin)]);
}

std::uint32_t Matcher::step(std::uint32_t s, unsigned char c) const {
  // Each failure link leads to a shallower node and each byte deepens the
  // state by at most one, so a whole text costs at most twice its length.
  for (;;) {
    if (s == 0) return root_next_[c];
    std::int32_t next = child(s, c);
    if (next != kNone) return static_cast<std::uint32_t>(next);
    s = nodes_[s].fail;
  }
}

const std::shared_ptr<const accruals::Mechanic>* Matcher::Find(std::string_view text) const {
  if (nodes_[0].out != kNone) return &rules_[nodes_[0].out];
  std::uint32_t s = 0;
  for (char ch : text) {
    s = step(s, static_cast<unsigned char>(ch));
    if (nodes_[s].out != kNone) return &rules_[nodes_[s].out];
  }
  return nullptr;
}

}  // namespace inmemory
