#include "internal/pkg/pg/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/pkg/locks/mutex.h"

namespace accrual::pg {
namespace {

using Handler = boost::asio::any_completion_handler<void(LookedUp)>;

// Never inside the caller's own call.
void answer(boost::asio::io_context& io, Handler handler, LookedUp found) {
  boost::asio::post(io, [h = std::move(handler), found = std::move(found)]() mutable {
    std::move(h)(std::move(found));
  });
}

LookedUp failure(std::string why) {
  LookedUp found;
  found.failed = std::move(why);
  return found;
}

}  // namespace

LookedUp SystemResolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return failure(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  LookedUp found;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(found.addresses.begin(), found.addresses.end(), text) == found.addresses.end()) {
      found.addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(list);
  if (found.addresses.empty()) found.failed = "no address";
  return found;
}

struct NameLookup::Running {
  locks::Mutex mu;
  bool underWay GUARDED_BY(mu) = false;
  // Boost 1.81's any_completion_handler wraps itself when move-assigned: it
  // is only ever emplaced.
  std::optional<Handler> waiting GUARDED_BY(mu);
  // Null once the NameLookup has gone: nothing may be posted there then.
  boost::asio::io_context* io GUARDED_BY(mu) = nullptr;
};

NameLookup::NameLookup(boost::asio::io_context& io, Resolver resolve)
    : io_(io), resolve_(std::move(resolve)) {}

NameLookup::~NameLookup() {
  for (auto& [target, state] : running_) {
    locks::MutexLock lock(&state->mu);
    state->io = nullptr;
    state->waiting.reset();
  }
}

void NameLookup::Cancel() {
  for (auto& [target, state] : running_) {
    locks::MutexLock lock(&state->mu);
    if (!state->waiting) continue;
    answer(io_, std::move(*state->waiting), failure("cancelled"));
    state->waiting.reset();
  }
}

void NameLookup::start(const std::string& host, const std::string& port, Handler handler) {
  std::shared_ptr<Running>& state = running_[{host, port}];
  if (!state) {
    state = std::make_shared<Running>();
    locks::MutexLock lock(&state->mu);
    state->io = &io_;
  }
  locks::MutexLock lock(&state->mu);
  if (state->waiting) {  // a second wait takes the first's place
    answer(io_, std::move(*state->waiting), failure("cancelled"));
    state->waiting.reset();
  }
  state->waiting.emplace(std::move(handler));
  if (state->underWay) return;
  try {
    std::thread([state, resolve = resolve_, host, port] {
      LookedUp found = resolve(host, port);
      locks::MutexLock lock(&state->mu);
      state->underWay = false;
      if (state->waiting && state->io) {
        answer(*state->io, std::move(*state->waiting), std::move(found));
      }
      state->waiting.reset();
    }).detach();
    state->underWay = true;
  } catch (const std::system_error& e) {
    answer(io_, std::move(*state->waiting),
           failure(std::string("cannot start a look-up: ") + e.what()));
    state->waiting.reset();
  }
}

}  // namespace accrual::pg
