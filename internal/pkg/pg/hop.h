#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace accrual::pg {

// Runs work on io's thread and comes back with its result to the awaiting
// coroutine's own executor, which stays busy meanwhile; refused when give
// declines to run it (give(fn) returns false instead of posting fn to io) or
// the work throws. Both are named objects, which the hop takes over: g++ 12
// destroys a temporary written inside the co_await expression twice when the
// coroutine resumes, so the overloads for temporaries are deleted.
template <typename T, typename Give>
boost::asio::awaitable<T> HopWith(Give give, boost::asio::io_context& io,
                                  boost::asio::awaitable<T>& work, T& refused) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [give = std::move(give), &io](auto handler, boost::asio::awaitable<T> work,
                                    T refused) mutable {
        using Handler = decltype(handler);
        auto ex = boost::asio::get_associated_executor(handler);
        // Whichever end answers (the work's, or the refusal's) takes the
        // handler; the caller's executor stays busy until then.
        struct Caller {
          Handler handler;
          T refused;
          decltype(boost::asio::make_work_guard(ex)) busy;
        };
        auto caller = std::make_shared<Caller>(
            Caller{std::move(handler), std::move(refused), boost::asio::make_work_guard(ex)});
        auto back = [caller](T r) {
          auto to = caller->busy.get_executor();
          boost::asio::post(to, [caller, r = std::move(r)]() mutable {
            std::move(caller->handler)(std::move(r));
          });
        };
        const bool given = give([&io, work = std::move(work), back, caller]() mutable {
          boost::asio::co_spawn(io, std::move(work),
                                [back, caller](std::exception_ptr e, T r) mutable {
                                  back(e ? std::move(caller->refused) : std::move(r));
                                });
        });
        if (!given) back(std::move(caller->refused));
      },
      boost::asio::use_awaitable, std::move(work), std::move(refused));
}
template <typename T, typename Give>
void HopWith(Give, boost::asio::io_context&, boost::asio::awaitable<T>&&, T&&) = delete;
template <typename T, typename Give>
void HopWith(Give, boost::asio::io_context&, boost::asio::awaitable<T>&, T&&) = delete;
template <typename T, typename Give>
void HopWith(Give, boost::asio::io_context&, boost::asio::awaitable<T>&&, T&) = delete;

// HopWith onto a context that runs as long as its callers: an I/O thread's.
template <typename T>
boost::asio::awaitable<T> HopTo(boost::asio::io_context& io, boost::asio::awaitable<T>& work,
                                T& refused) {
  auto give = [&io](auto fn) {
    boost::asio::post(io, std::move(fn));
    return true;
  };
  return HopWith(give, io, work, refused);
}
template <typename T>
void HopTo(boost::asio::io_context&, boost::asio::awaitable<T>&&, T&&) = delete;
template <typename T>
void HopTo(boost::asio::io_context&, boost::asio::awaitable<T>&, T&&) = delete;
template <typename T>
void HopTo(boost::asio::io_context&, boost::asio::awaitable<T>&&, T&) = delete;

}  // namespace accrual::pg
