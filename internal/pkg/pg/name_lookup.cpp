#include "internal/pkg/pg/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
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

LookedUp noLookUp(const char* why) {
  LookedUp found = failure(std::string("cannot look up host names: ") + why);
  found.lookedUp = false;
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
  if (rc != 0) {
    return failure(rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc));
  }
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
  // is only ever emplaced. Emptied when the NameLookup goes, so a wait here
  // means its context is still there: the look-up's thread posts its answer
  // with the lock held, so that the context cannot go in between.
  std::optional<Handler> waiting GUARDED_BY(mu);

  // The wait, taken out to be answered or dropped once the lock is let go.
  std::optional<Handler> take() REQUIRES(mu) {
    std::optional<Handler> h;
    if (waiting) h.emplace(std::move(*waiting));
    waiting.reset();
    return h;
  }
};

NameLookup::NameLookup(boost::asio::io_context& io, Resolver resolve)
    : io_(io), resolve_(std::move(resolve)) {}

NameLookup::~NameLookup() {
  for (auto& [target, state] : running_) {
    locks::MutexLock lock(&state->mu);
    std::optional<Handler> dropped = state->take();
    lock.Unlock();  // dropped goes after it
  }
}

void NameLookup::Cancel() {
  for (auto& [target, state] : running_) {
    locks::MutexLock lock(&state->mu);
    std::optional<Handler> h = state->take();
    lock.Unlock();
    if (h) answer(io_, std::move(*h), failure("cancelled"));
  }
}

void NameLookup::start(const std::string& host, const std::string& port, Handler handler) {
  std::shared_ptr<Running> state;
  try {
    auto it = running_.find({host, port});
    if (it == running_.end()) {
      it = running_.emplace(std::make_pair(host, port), std::make_shared<Running>()).first;
    }
    state = it->second;
  } catch (const std::exception& e) {
    answer(io_, std::move(handler), noLookUp(e.what()));
    return;
  }
  std::optional<std::string> notStarted;
  locks::MutexLock lock(&state->mu);
  std::optional<Handler> replaced = state->take();  // a second wait takes the first's place
  if (!state->underWay) {
    try {
      std::thread([state, io = &io_, resolve = resolve_, host, port] {
        LookedUp found;
        try {
          found = resolve(host, port);
        } catch (const std::exception& e) {
          found = failure(e.what());
        }
        locks::MutexLock lock(&state->mu);
        state->underWay = false;
        std::optional<Handler> h = state->take();
        if (!h) return;  // nobody waits: cancelled, or the NameLookup has gone
        try {
          answer(*io, std::move(*h), std::move(found));
        } catch (const std::exception&) {
          // Nothing to answer with: the connection attempt runs out its time.
        }
      }).detach();
      state->underWay = true;
    } catch (const std::exception& e) {
      notStarted = e.what();
    }
  }
  if (!notStarted) state->waiting.emplace(std::move(handler));
  lock.Unlock();
  if (replaced) answer(io_, std::move(*replaced), failure("cancelled"));
  if (notStarted) answer(io_, std::move(handler), noLookUp(notStarted->c_str()));
}

}  // namespace accrual::pg
