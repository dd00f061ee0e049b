/*
 * Plays one client against the service and judges each answer. RunMix() draws weighted request
 * kinds; most go through exchange() on the keep-alive connection, and their answers reach the
 * tally by way of expectError() or poll(). garbage(), truncated() and vanish() open connections of
 * their own, because those requests are meant to end them. sendOrder() puts accepted orders in the
 * ledger, from which pollKnown(), duplicate() and Settle() work. RunUntilRefused() switches the
 * worker to draining for good, so it has to come after the runs in which a closed connection must
 * count as a failure.
 */
#include "tools/soak/mix.h"

#include <array>
#include <thread>
#include <utility>

#include "tools/soak/accrual_check.h"

namespace accrual::soak {

namespace {

// The timeout message in exchange() spells out 15 s, so the two must change together.
constexpr Millis kReadTimeout(15000);
// The server lingers up to half a second reading what a refused client still
// sends before it closes.
constexpr Millis kCloseTimeout(5000);

// Sent as the request type and also compared whole with the answer's type in poll(), where an
// added charset parameter would make the order wrong.
constexpr std::string_view kJson = "application/json";

// The mix, in parts of 100: mostly the traffic a real client sends, the rest
// spread over the ways a request can be wrong.
struct Share {
  int weight;
  void (Worker::*send)();
};

// Bodies that are no JSON at all: refused by either endpoint.
const std::vector<std::string>& malformedBodies() {
  // Built once, on first use; the language makes that initialisation safe when several workers
  // arrive together, and afterwards the list is only read.
  static const std::vector<std::string> bodies = {
      R"({"order":)",
      R"({"order":"18"} x)",
      "nul",
      R"({"order":"18",})",
      R"({"order":"18","goods":[{"price":+1}]})",
      R"({"order":"18","goods":[{"price":01}]})",
      std::string(10001, '[') + std::string(10001, ']'),  // nested too deep
  };
  return bodies;
}

// JSON whose values do not fit an order's fields (a rule decoder skips most
// of these members, so they go to the order endpoint only).
const std::vector<std::string>& mistypedOrderBodies() {
  // The last body is well-formed JSON, but 1e39 is beyond the largest float, about 3.4e38, so it
  // must fail on range and not on syntax.
  static const std::vector<std::string> bodies = {
      "[]",
      R"("18")",
      R"({"order":40000000000000017})",
      R"({"goods":{}})",
      R"({"order":"18","goods":[{"description":"kettle","price":"1"}]})",
      R"({"order":"18","goods":[{"price":1e39}]})",
  };
  return bodies;
}

}  // namespace

// Opens no connection; the first exchange() does that.
Worker::Worker(int owner, uint16_t port, uint64_t seed)
    : port_(port), rng_(seed), numbers_(owner) {}

void Worker::RunMix(const MixPlan& plan) {
  static constexpr std::array<Share, 14> kShares = {{
      {28, &Worker::sendOrder},
      {28, &Worker::pollKnown},
      {5, &Worker::pollUnknown},
      {5, &Worker::badJson},
      {2, &Worker::emptyBody},
      {5, &Worker::wrongType},
      {4, &Worker::invalidNumber},
      {4, &Worker::duplicate},
      {2, &Worker::ruleAgain},
      {2, &Worker::badRule},
      {3, &Worker::noRoute},
      {4, &Worker::garbage},
      {4, &Worker::truncated},
      {4, &Worker::vanish},
  }};
  // Summed here so that a changed weight needs no other edit: the draw below follows the real sum
  // even when it is not 100.
  int weightSum = 0;
  for (const Share& s : kShares) weightSum += s.weight;
  // The rate must be above zero. At 100 requests per second the interval is 10 ms.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / plan.requestsPerSecond));
  auto next = Clock::now();
  // The budget comes last in the condition, so a worker that was stopped or ran out of time takes
  // nothing from it. fetch_sub returns the value before the subtraction: with 1 left the request
  // is still sent, with 0 the worker leaves. The counter may therefore end below zero, by one for
  // each worker that found it spent.
  while (!plan.stop->load(std::memory_order_relaxed) && Clock::now() < plan.end &&
         plan.budget->fetch_sub(1, std::memory_order_relaxed) > 0) {
    int pick = static_cast<int>(rng_() % static_cast<uint64_t>(weightSum));
    // Walks the table, taking off each weight passed. A pick of 60 becomes 32 after sendOrder and
    // 4 after pollKnown, which is below 5, so pollUnknown is sent. Since pick is below the sum,
    // the walk stops inside the table.
    const Share* share = &kShares[0];
    while (pick >= share->weight) pick -= (share++)->weight;
    (this->*share->send)();
    // A steady pace; after a stall the lost time is dropped, not made up in a rush.
    next += interval;
    auto now = Clock::now();
    // Only a lag of more than a second is dropped. After a shorter one, next stays in the past and
    // requests follow without sleep until the pace is caught up.
    if (next < now - std::chrono::seconds(1)) next = now;
    if (next > now) std::this_thread::sleep_until(next);
  }
}

// Goes over the ledger in passes, skipping orders already final or wrong. The deadline is looked
// at between passes, so one pass may run beyond it.
void Worker::Settle(Clock::time_point deadline) {
  for (;;) {
    bool pending = false;
    for (AcceptedOrder& o : ledger_) {
      if (o.final || o.wrong) continue;
      // No answer ends the wait at once, leaving the remaining orders neither final nor wrong.
      if (!poll(o, Kind::kFinalPoll)) return;
      pending = pending || !(o.final || o.wrong);
    }
    if (!pending || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Worker::RunUntilRefused(double requestsPerSecond, Clock::time_point deadline) {
  // Set before the first request, since exchange() reads it to tell an expected close or refusal
  // from a failure.
  draining_ = true;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / requestsPerSecond));
  for (auto next = Clock::now(); !refused_; next += interval) {
    if (next > Clock::now()) std::this_thread::sleep_until(next);
    // Checked after the sleep, so no request starts once the deadline has passed.
    if (Clock::now() >= deadline) {
      tally_.Fail("the service still took connections long after it was told to stop");
      return;
    }
    // One request in four is a new order and the rest are polls; with an empty ledger there is
    // nothing to poll yet.
    if (ledger_.empty() || rng_() % 4 == 0) {
      sendOrder();
    } else {
      pollKnown();
    }
  }
}

bool Worker::exchange(Kind k, const std::string& request, Response& resp) {
  // A connection closed by an earlier exchange is replaced here, so callers never reconnect
  // themselves.
  if (!conn_.connected()) {
    conn_ = Connection::Open(port_);
    if (!conn_.connected()) {
      // Only a refused connect during draining ends RunUntilRefused() quietly. It is not counted
      // as a request; other connect errors are failures even then.
      if (draining_ && conn_.refused()) {
        refused_ = true;
        return false;
      }
      tally_.Count(k, kNoAnswer);
      tally_.Fail(std::string(KindName(k)) + ": cannot connect");
      return false;
    }
  }
  // A failed send is treated like a close by the peer, so draining excuses it as well.
  ReadEnd end =
      conn_.Send(request) ? conn_.Read(resp, kReadTimeout, kServiceAnswer) : ReadEnd::kClosed;
  if (end == ReadEnd::kResponse) {
    tally_.Count(k, resp.status);
    if (resp.Closes()) {
      if (!draining_) tally_.Fail(std::string(KindName(k)) + ": the answer closed the connection");
      conn_.Close();
    }
    return true;
  }
  // After a timeout the late answer could still arrive, and on a kept connection it would be taken
  // for the answer to the next request.
  conn_.Close();
  // While the service drains it closes a connection between two requests.
  if (draining_ && end == ReadEnd::kClosed) return false;
  tally_.Count(k, kNoAnswer);
  const char* what = end == ReadEnd::kClosed    ? "connection closed without an answer"
                     : end == ReadEnd::kTimeout ? "no answer within 15 s"
                                                : "malformed answer";
  tally_.Fail(std::string(KindName(k)) + ": " + what);
  return false;
}

void Worker::expectError(Kind k, const Response& resp, int status, std::string_view message,
                         bool prefixOnly) {
  // A 204 carries no body, so the message passed with it is not compared.
  std::string want = status == 204 ? std::string() : std::string(message) + "\n";
  // For a prefix the newline is cut off want, and the body must be longer than want, so some
  // detail has to follow. With the message "ab", "abX\n" passes and "ab\n" does not.
  bool bodyOk = prefixOnly ? resp.body.starts_with(want.substr(0, want.size() - 1)) &&
                                 resp.body.ends_with("\n") && resp.body.size() > want.size()
                           : resp.body == want;
  if (resp.status == status && bodyOk &&
      resp.Header("Content-Type") == "text/plain; charset=utf-8" &&
      resp.Header("X-Content-Type-Options") == "nosniff")
    return;
  tally_.Fail(std::string(KindName(k)) + ": want " + std::to_string(status) + " " + want + " got " +
              std::to_string(resp.status) + " " + resp.body.substr(0, 200));
}

void Worker::sendOrder() {
  std::string number = numbers_.Next();
  std::vector<Good> goods = RandomGoods(rng_);
  Response resp;
  if (!exchange(Kind::kOrder, BuildRequest("POST", "/api/orders", kJson, OrderBody(number, goods)),
                resp))
    return;
  // Only a 202 with an explicit zero length enters the ledger. A number whose answer was lost is
  // used up but never judged, as nobody knows whether it was stored.
  if (resp.status == 202 && resp.body.empty() && resp.Header("Content-Length") == "0") {
    ledger_.push_back({std::move(number), ExpectedAccrual(goods)});
    return;
  }
  tally_.Fail("valid order " + number + ": want 202 got " + std::to_string(resp.status) + " " +
              resp.body.substr(0, 200));
}

// The result tells only whether an answer came; a wrong record also returns true, so Settle() goes
// on to the next order.
bool Worker::poll(AcceptedOrder& o, Kind k) {
  Response resp;
  if (!exchange(k, BuildRequest("GET", "/api/orders/" + o.number), resp)) return false;
  std::optional<AccrualReply> reply;
  if (resp.status == 200 && resp.Header("Content-Type") == kJson)
    reply = ParseAccrualReply(resp.body);
  if (!reply) {
    o.wrong = true;
    tally_.Fail("poll " + o.number + ": got " + std::to_string(resp.status) + " " +
                resp.body.substr(0, 200));
    return true;
  }
  std::string why;
  switch (Judge(*reply, o.number, o.expected, why)) {
    case Verdict::kMatches:
      o.final = true;
      break;
    case Verdict::kPending:
      // Polling goes on after an order is final, and this is where a step back shows. The order
      // then has both flags set, and wrong is never cleared.
      if (o.final) {
        o.wrong = true;
        tally_.Fail("order " + o.number + " went back to " + reply->status);
      }
      break;
    case Verdict::kWrong:
      o.wrong = true;
      tally_.Fail("order " + o.number + ": " + why);
      break;
  }
  return true;
}

void Worker::pollKnown() {
  if (ledger_.empty()) return sendOrder();
  // The reference into the ledger stays valid because poll() adds no orders.
  poll(ledger_[rng_() % ledger_.size()], Kind::kPollKnown);
}

void Worker::pollUnknown() {
  // Both kinds of number must get the same 204: a lookup does not report a failing number as an
  // error.
  std::string number = rng_() % 2 ? numbers_.Unissued(rng_) : OrderNumbers::Failing(rng_);
  Response resp;
  if (!exchange(Kind::kPollUnknown, BuildRequest("GET", "/api/orders/" + number), resp)) return;
  expectError(Kind::kPollUnknown, resp, 204, "no info for order");
}

void Worker::badJson() {
  bool toRules = rng_() % 4 == 0;
  // A quarter of the bodies go to the rules, malformed only. The other three quarters split
  // evenly, so 3 in 8 are malformed orders and 3 in 8 mistyped ones.
  const auto& bodies = toRules || rng_() % 2 ? malformedBodies() : mistypedOrderBodies();
  const std::string& body = bodies[rng_() % bodies.size()];
  const char* path = toRules ? "/api/goods" : "/api/orders";
  Response resp;
  if (!exchange(Kind::kBadJson, BuildRequest("POST", path, kJson, body), resp)) return;
  expectError(Kind::kBadJson, resp, 400, "cannot decode JSON body: ", true);
}

void Worker::emptyBody() {
  const char* path = rng_() % 2 ? "/api/goods" : "/api/orders";
  Response resp;
  if (!exchange(Kind::kEmptyBody, BuildRequest("POST", path, kJson, ""), resp)) return;
  expectError(Kind::kEmptyBody, resp, 400, "valid body required");
}

void Worker::wrongType() {
  static constexpr std::array<std::string_view, 5> kTypes = {
      "text/plain", "application/json; charset=utf-8", "Application/JSON",
      "application/x-www-form-urlencoded", ""};
  // The near misses count as wrong too: a charset parameter or other letter case must be refused.
  // The expected message repeats the type as sent, so for the empty type it ends in a colon and a
  // space.
  std::string_view type = kTypes[rng_() % kTypes.size()];
  std::string body = OrderBody(numbers_.Unissued(rng_), RandomGoods(rng_));
  // Without a Content-Type header the request still says how long its body is.
  std::string request = BuildRequest("POST", "/api/orders", type, body);
  Response resp;
  if (!exchange(Kind::kWrongType, request, resp)) return;
  expectError(Kind::kWrongType, resp, 400, "unsupported content type: " + std::string(type));
}

void Worker::invalidNumber() {
  static constexpr std::array<std::string_view, 4> kFixed = {R"({})", R"({"order":"12a"})",
                                                             R"({"order":""})", "null"};
  // A missing, empty, non-numeric or failing number must all give one answer; "null" belongs here
  // because it is valid JSON that sets no field.
  std::string body = rng_() % 2 ? std::string(kFixed[rng_() % kFixed.size()])
                                : OrderBody(OrderNumbers::Failing(rng_), RandomGoods(rng_));
  Response resp;
  if (!exchange(Kind::kInvalidNumber, BuildRequest("POST", "/api/orders", kJson, body), resp))
    return;
  expectError(Kind::kInvalidNumber, resp, 400, "invalid order number");
}

void Worker::duplicate() {
  if (ledger_.empty()) return sendOrder();
  const AcceptedOrder& o = ledger_[rng_() % ledger_.size()];
  // New goods for a known number: the refusal must depend on the number alone. Were the goods
  // taken over, later polls could show an accrual other than the one in the ledger.
  std::string body = OrderBody(o.number, RandomGoods(rng_));
  Response resp;
  if (!exchange(Kind::kDuplicate, BuildRequest("POST", "/api/orders", kJson, body), resp)) return;
  expectError(Kind::kDuplicate, resp, 409, "order already registered");
}

// Expects a 409 at the first try, so the rules must be registered before the mix starts.
void Worker::ruleAgain() {
  const auto& rules = Rules();
  const Rule& rule = rules[rng_() % rules.size()];
  Response resp;
  if (!exchange(Kind::kRuleAgain, BuildRequest("POST", "/api/goods", kJson, RuleBody(rule)), resp))
    return;
  expectError(Kind::kRuleAgain, resp, 409, "mechanic already registered");
}

void Worker::badRule() {
  struct Case {
    Rule rule;
    std::string_view reason;
  };
  // The last rule has an empty match and a negative reward, yet the reason must name the match,
  // which fixes the order of the service's checks.
  static const std::array<Case, 4> kCases = {{
      {{"kettle", "150", "%"}, "reward cannot exceed 100%"},
      {{"zz-never-stored", "0", "pt"}, "bad mechanic reward"},
      {{"zz-never-stored", "5", "PT"}, "bad mechanic reward type"},
      {{"", "-1", "%"}, "bad mechanic match"},
  }};
  const Case& c = kCases[rng_() % kCases.size()];
  Response resp;
  if (!exchange(Kind::kBadRule, BuildRequest("POST", "/api/goods", kJson, RuleBody(c.rule)), resp))
    return;
  expectError(Kind::kBadRule, resp, 400, "invalid mechanic given: " + std::string(c.reason));
}

void Worker::noRoute() {
  Response resp;
  switch (rng_() % 3) {
    case 0:
      if (!exchange(Kind::kNoRoute, BuildRequest("GET", "/api/orders/"), resp)) return;
      return expectError(Kind::kNoRoute, resp, 404, "404 page not found");
    case 1:
      if (!exchange(Kind::kNoRoute, BuildRequest("PUT", "/api/goods", kJson, "{}"), resp)) return;
      break;
    default:
      if (!exchange(Kind::kNoRoute, BuildRequest("HEAD", "/api/orders/18"), resp)) return;
      break;
  }
  // Reached by PUT and HEAD only; the 404 case has returned, with its text and headers checked by
  // expectError().
  if (resp.status != 405 || !resp.body.empty())
    tally_.Fail("no route: want 405 got " + std::to_string(resp.status));
}

void Worker::garbage() {
  Connection c = Connection::Open(port_);
  if (!c.connected()) {
    tally_.Count(Kind::kGarbage, kNoAnswer);
    return tally_.Fail("garbage bytes: cannot connect");
  }
  // A control byte first: no method starts so, whatever follows.
  std::string bytes(1, static_cast<char>(1 + rng_() % 31));
  // Adds 0 to 511 random bytes. The blank line after them ends the head, so the server has no
  // reason to wait for more.
  std::size_t n = rng_() % 512;
  for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(rng_() % 256);
  bytes += "\r\n\r\n";
  Response resp;
  ReadEnd end = c.Send(bytes) ? c.Read(resp, kReadTimeout, kServiceAnswer) : ReadEnd::kClosed;
  if (end != ReadEnd::kResponse) {
    tally_.Count(Kind::kGarbage, kNoAnswer);
    return tally_.Fail("garbage bytes: no answer");
  }
  tally_.Count(Kind::kGarbage, resp.status);
  // The answer must announce the close, and then the connection must really close within the
  // timeout.
  if (resp.status != 400 || !resp.Closes())
    tally_.Fail("garbage bytes: want 400 and a close, got " + std::to_string(resp.status));
  else if (!ClosedQuietly(c, kCloseTimeout))
    tally_.Fail("garbage bytes: the connection stayed open after the 400");
}

void Worker::truncated() {
  Connection c = Connection::Open(port_);
  if (!c.connected()) {
    tally_.Count(Kind::kTruncated, kNoAnswer);
    return tally_.Fail("truncated head: cannot connect");
  }
  std::string request =
      BuildRequest("POST", "/api/orders", kJson, OrderBody(numbers_.Unissued(rng_), {}));
  // Cut before the blank line that ends the head is complete.
  std::size_t headEnd = request.find("\r\n\r\n");
  // The cut lies between 1 and headEnd + 2. With headEnd at 100 at most 102 bytes go out: the
  // headers and one line break, but not the second that would complete the head.
  std::size_t cut = 1 + rng_() % (headEnd + 2);
  c.Send(std::string_view(request).substr(0, cut));
  // Ends only the sending side: the server sees the end of input while this side can still notice
  // an unwanted answer.
  c.ShutdownWrite();
  tally_.Count(Kind::kTruncated, kNoAnswer);
  if (!ClosedQuietly(c, kCloseTimeout))
    tally_.Fail("truncated head: an answer or no close after " + std::to_string(cut) + " bytes");
}

void Worker::vanish() {
  Connection c = Connection::Open(port_);
  if (!c.connected()) {
    tally_.Count(Kind::kVanish, kNoAnswer);
    return tally_.Fail("vanish mid-body: cannot connect");
  }
  bool rule = rng_() % 4 == 0;
  // The number from Next() is spent and stays out of the ledger, so no later poll or duplicate
  // relies on it.
  std::string body = rule ? RuleBody(Rules()[0]) : OrderBody(numbers_.Next(), RandomGoods(rng_));
  std::string request = BuildRequest("POST", rule ? "/api/goods" : "/api/orders", kJson, body);
  std::size_t bodyStart = request.size() - body.size();
  // Sends the head and 0 to size - 1 bytes of the body, so at least one is missing: of a 40-byte
  // body, 39 at most. The body must not be empty, or the remainder would divide by zero.
  c.Send(std::string_view(request).substr(0, bodyStart + rng_() % body.size()));
  c.Close();
  tally_.Count(Kind::kVanish, kNoAnswer);
}

}  // namespace accrual::soak
