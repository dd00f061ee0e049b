// Asio's receive marks a socket as emptied only at end of stream, so this
// layer reaches into its reactor to mark it on a short read too.
//
// After any read that returned data, Asio's next receive on the socket first
// tries a read without waiting, which on a keep-alive connection whose client
// waits for its answer nearly always fails with would-block: one wasted
// system call per request, a microsecond or more on a virtual machine. A TCP
// read that fills less than its buffer has emptied the socket's queue, so the
// next bytes to come raise a new edge in epoll, and the read can just wait for
// that edge. The reactor already has the bookkeeping for it (a flag per
// descriptor, set by every edge, which an operation clears by reporting the
// socket exhausted); only the receive operation never reports so.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION / 100 != 1081 || !defined(BOOST_ASIO_HAS_EPOLL) || \
    defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "ShortReadMeansEmpty is written against Boost 1.81's epoll reactor; check it again"
#endif

namespace httpserver {

// One receive buffer whose read, when it comes back short of filling the
// buffer, tells the reactor the socket is empty. Only for a stream socket that
// nothing else reads from meanwhile.
struct ShortReadMeansEmpty {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  const_iterator begin() const { return &buffer; }
  const_iterator end() const { return &buffer + 1; }

  boost::asio::mutable_buffer buffer;
};

}  // namespace httpserver

namespace boost::asio::detail {

// The receive operation for ShortReadMeansEmpty: Asio's own, but for the
// report of a short read.
template <>
class reactive_socket_recv_op_base<httpserver::ShortReadMeansEmpty> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const httpserver::ShortReadMeansEmpty& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const std::size_t size = o->buffers_.buffer.size();
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.buffer.data(), size, o->flags_,
                                        stream, o->ec_, o->bytes_transferred_))
      return not_done;
    // Asio's rule (end of stream or failure) and the short read.
    if (stream && o->bytes_transferred_ < size) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  httpserver::ShortReadMeansEmpty buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
