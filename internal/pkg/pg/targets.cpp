/*
 * Turns a connection configuration into matching lists of hosts and ports, and later writes
 * looked-up addresses back into it as overrides. ReadTargets merges the sources, and TargetsOf
 * passes its result on if some host needs a look-up. Addressed then takes those targets with the
 * look-up's results, matched by index. Empty Targets mean that the configuration is left to libpq.
 */
#include "internal/pkg/pg/targets.h"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cstdlib>

namespace accrual::pg {
namespace {

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::string::size_type from = 0;
  // Empty items are kept, so "a,,b" gives three and an empty list gives one: positions must match
  // between hosts and ports. At the last item comma is npos, and substr cuts the huge length to
  // what is left.
  for (;;) {
    const auto comma = list.find(',', from);
    items.push_back(list.substr(from, comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

// first is passed in because an empty list proves nothing: after an empty first item, the second
// still needs its comma.
void joinTo(std::string& list, std::string_view item, bool first) {
  if (!first) list += ',';
  list += item;
}

}  // namespace

bool IsHostName(std::string_view host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') return false;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string h(host);
  unsigned char addr[16];
  return inet_pton(AF_INET, h.c_str(), addr) != 1 && inet_pton(AF_INET6, h.c_str(), addr) != 1;
}

Targets ReadTargets(const Config& config) {
  std::string host, hostaddr, port, service;
  auto take = [&](std::string_view key, std::string_view value) {
    // An empty value never erases an earlier one; otherwise the last taken wins, so overrides beat
    // the connection string.
    if (value.empty()) return;
    if (key == "host") host = value;
    if (key == "hostaddr") hostaddr = value;
    if (key == "port") port = value;
    if (key == "service") service = value;
  };
  if (!config.conninfo.empty()) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(config.conninfo.c_str(), &err);
    PQfreemem(err);
    if (options == nullptr) return {};
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) take(o->keyword, o->val);
    }
    PQconninfoFree(options);
  }
  for (const auto& [key, value] : config.overrides) take(key, value);
  auto fromEnv = [](std::string& value, const char* name) {
    const char* v = std::getenv(name);
    if (value.empty() && v != nullptr) value = v;
  };
  // A service file fills in what is still unset, ahead of the environment:
  // only libpq reads it.
  fromEnv(service, "PGSERVICE");
  if (!service.empty()) return {};
  fromEnv(host, "PGHOST");
  fromEnv(hostaddr, "PGHOSTADDR");
  fromEnv(port, "PGPORT");
  if (!hostaddr.empty() || host.empty()) return {};
  Targets t{split(host), split(port.empty() ? "5432" : port)};
  // A single port serves every host: "a,b" with "5433" becomes "5433,5433".
  if (t.ports.size() == 1) t.ports.resize(t.hosts.size(), t.ports.front());
  if (t.ports.size() != t.hosts.size()) return {};
  for (std::string& p : t.ports) {
    if (p.empty()) p = "5432";
    // Not a port: libpq says so.
    if (p.find_first_not_of("0123456789") != std::string::npos) return {};
  }
  return t;
}

Targets TargetsOf(const Config& config) {
  Targets t = ReadTargets(config);
  for (const std::string& h : t.hosts) {
    if (IsHostName(h)) return t;
  }
  return {};
}

bool Addressed(Config& config, const Targets& targets, const Found& found) {
  std::string hosts, addresses, ports;
  // Also tells joinTo whether an entry is the first, for all three lists at once, which keeps them
  // equally long. Host a with addresses x and y, then socket /s, gives "a,a,/s" and "x,y,".
  bool none = true;
  auto add = [&](std::string_view host, std::string_view address, std::string_view port) {
    joinTo(hosts, host, none);
    joinTo(addresses, address, none);
    joinTo(ports, port, none);
    none = false;
  };
  for (std::size_t i = 0; i < targets.hosts.size(); ++i) {
    if (!IsHostName(targets.hosts[i]) || i >= found.size() || !found[i]) {
      // An empty address: libpq takes the host as it is.
      add(targets.hosts[i], "", targets.ports[i]);
      continue;
    }
    for (const std::string& address : *found[i]) add(targets.hosts[i], address, targets.ports[i]);
  }
  // Reached before config is touched, so a failure leaves it unchanged.
  if (none) return false;
  config.overrides.emplace_back("host", std::move(hosts));
  config.overrides.emplace_back("hostaddr", std::move(addresses));
  config.overrides.emplace_back("port", std::move(ports));
  return true;
}

}  // namespace accrual::pg
