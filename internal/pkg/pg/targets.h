#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/pg/conn.h"

namespace accrual::pg {

// Targets are the servers a configuration's connections try in turn, as
// libpq reads them (the connection string, then the overrides, then PGHOST,
// PGPORT and PGHOSTADDR): each host with its port. libpq would look a host
// name up inside the call that starts a connection, or that goes on to the
// next host, holding the thread for as long as the name service takes; a
// session looks up the names it would try first, without waiting, and
// hands libpq their addresses (Addressed).
struct Targets {
  std::vector<std::string> hosts;
  std::vector<std::string> ports;  // one for each host
};

// The targets of config, as libpq would try them; none when config gives
// addresses already or says where to go in a way only libpq reads (a
// service file, a malformed string: libpq then says what is wrong).
Targets ReadTargets(const Config& config);

// The targets of config when some host among them is a name to look up;
// none when there is nothing to look up (addresses, sockets), or config says
// where to go in a way only libpq reads (a service file, a malformed
// string: libpq then says what is wrong).
Targets TargetsOf(const Config& config);

// Whether host names a machine to be looked up: not empty, no socket's
// folder, not a numeric address.
bool IsHostName(std::string_view host);

// The addresses found for each host name of targets: none for a name not
// looked up.
using Found = std::vector<std::optional<std::vector<std::string>>>;

// config told to connect to the addresses found for targets' names, found[i]
// for hosts[i], each address a try of its own under its name (kept for the
// server's certificate and Kerberos), in the order found. Other hosts, and
// names not looked up, stay as they were (libpq looks such a name up itself
// should it come to it); a name looked up without addresses is left out.
// False when no target is left.
bool Addressed(Config& config, const Targets& targets, const Found& found);

}  // namespace accrual::pg
