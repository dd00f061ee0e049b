#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/pg/conn.h"

namespace accrual::pg {

// Targets are the servers a configuration's connections try in turn, as
// libpq reads them (the connection string, then the overrides, then PGHOST,
// PGPORT and PGHOSTADDR): each host with its port. libpq would look a host
// name up inside the call that starts a connection, holding the thread for
// as long as the name service takes; a session looks the names up first,
// without waiting, and hands libpq the addresses (Addressed).
struct Targets {
  std::vector<std::string> hosts;
  std::vector<std::string> ports;  // one for each host
};

// The targets of config when some host among them is a name to look up;
// none when there is nothing to look up (addresses, sockets), or config says
// where to go in a way only libpq reads (a service file, a malformed
// string: libpq then says what is wrong).
Targets TargetsOf(const Config& config);

// Whether host names a machine to be looked up: not empty, no socket's
// folder, not a numeric address.
bool IsHostName(std::string_view host);

// config told to connect to the addresses found for targets' names, found[i]
// for hosts[i], each address a try of its own under its name (kept for the
// server's certificate and Kerberos), in the order found; other hosts stay
// as they were, and a name without addresses is left out. False when no
// target is left.
bool Addressed(Config& config, const Targets& targets,
               const std::vector<std::vector<std::string>>& found);

}  // namespace accrual::pg
