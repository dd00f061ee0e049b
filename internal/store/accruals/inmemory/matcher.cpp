// Hand-written: neither the standard library nor Boost offers a multi-pattern substring search.
#include "internal/store/accruals/inmemory/matcher.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "internal/store/accruals/inmemory/trie_layout.h"

namespace accrual::accruals::inmemory {

Matcher::Matcher(Rules rules) : rules_(std::move(rules)) {
  // Each node's children are created in increasing byte order.
  auto [order, shared, node_count, weight] = LayOutTrie(rules_);
  weight_ = weight;

  // Long match texts make one node per byte, so every array is sized exactly
  // once: memory, not time, is what a large rule costs here.
  nodes_.resize(node_count + 1);  // the last one only ends the previous node's edges
  std::vector<std::uint32_t> parent(node_count, 0);
  std::vector<unsigned char> byte(node_count, 0);
  std::vector<std::uint32_t> path{0};  // path[d]: the node of the current text's first d bytes
  std::uint32_t created = 1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::string_view text = rules_[order[i]]->Match;
    path.resize(shared[i] + 1);
    for (std::size_t d = shared[i]; d < text.size(); ++d) {
      parent[created] = path[d];
      byte[created] = static_cast<unsigned char>(text[d]);
      path.push_back(created++);
    }
    nodes_[path[text.size()]].out = static_cast<std::int32_t>(order[i]);
  }
  path = {};
  shared = {};
  order = {};

  // Lay the edges out per node: count, then place the children from the last
  // one down so that each node's edges end up in creation (byte) order.
  for (std::uint32_t v = 1; v < node_count; ++v) ++nodes_[parent[v]].first_edge;
  std::uint32_t edge_end = 0;
  for (Node& n : nodes_) {
    edge_end += n.first_edge;
    n.first_edge = edge_end;
  }
  edgeBytes_.resize(node_count - 1);
  edgeTargets_.resize(node_count - 1);
  for (std::uint32_t v = static_cast<std::uint32_t>(node_count) - 1; v >= 1; --v) {
    std::uint32_t at = --nodes_[parent[v]].first_edge;
    edgeBytes_[at] = byte[v];
    edgeTargets_[at] = v;
    if (parent[v] == 0) rootNext_[byte[v]] = v;
  }
  parent = {};
  byte = {};

  // Failure links breadth first: a node's link is found from its parent's,
  // which is shallower and therefore already set. A node that ends no text
  // inherits its link's rule, so a search sees every text ending at a byte.
  std::vector<std::uint32_t> queue;
  queue.reserve(node_count);
  queue.push_back(0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::uint32_t u = queue[head];
    for (std::uint32_t e = nodes_[u].first_edge; e < nodes_[u + 1].first_edge; ++e) {
      std::uint32_t v = edgeTargets_[e];
      std::uint32_t fail = u == 0 ? 0 : step(nodes_[u].fail, edgeBytes_[e]);
      nodes_[v].fail = fail;
      if (nodes_[v].out == kNone) nodes_[v].out = nodes_[fail].out;
      queue.push_back(v);
    }
  }
}

std::int32_t Matcher::child(std::uint32_t s, unsigned char c) const {
  std::uint32_t first = nodes_[s].first_edge;
  std::uint32_t count = nodes_[s + 1].first_edge - first;
  const unsigned char* begin = edgeBytes_.data() + first;
  const unsigned char* end = begin + count;
  const unsigned char* it;
  if (count <= 8) {
    it = std::find(begin, end, c);
  } else {
    it = std::lower_bound(begin, end, c);
    if (it != end && *it != c) it = end;
  }
  if (it == end) return kNone;
  return static_cast<std::int32_t>(edgeTargets_[first + (it - begin)]);
}

std::uint32_t Matcher::step(std::uint32_t s, unsigned char c) const {
  // Each failure link leads to a shallower node and each byte deepens the
  // state by at most one, so a whole text costs at most twice its length.
  for (;;) {
    if (s == 0) return rootNext_[c];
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

}  // namespace accrual::accruals::inmemory
