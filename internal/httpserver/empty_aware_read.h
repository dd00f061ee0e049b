// Asio's receive reports a socket emptied only at end of stream; this layer
// reaches into its reactor so that a receive the kernel says emptied the
// socket reports so too.
//
// After any read that returned data, Asio's next receive on the socket first
// tries a read without waiting, which on a keep-alive connection whose client
// waits for its answer nearly always fails with would-block: one wasted
// system call per request, a microsecond or more on a virtual machine. With
// TCP_INQ set on the socket, the kernel tells with every read how much is left
// behind it, counting a received end of stream as something left; when
// nothing is, the next bytes to come raise a new edge in epoll, and the next
// read can just wait for that edge. The reactor keeps the bookkeeping for it (a
// flag per descriptor, set by every edge, which an operation clears by
// reporting the socket exhausted); only its receive never reports so.
//
// The kernel does not count a reset as something left. A reset that came with
// the bytes of a read that reported the socket empty shows to the next write,
// or to a wait for readability (which re-arms the descriptor), but not to the
// next read alone: after such a read (see EmptyAwareBuffer::emptied), the
// socket must be written to or waited on before it is read again.
//
// The specialisation is written against Boost 1.81's epoll reactor, the one
// version the build accepts. Built with any other Asio, or with the plain
// read asked for (ACCRUAL_PLAIN_READ), the buffer is an ordinary one: reads
// never report the socket empty, which costs the one system call per request
// this layer saves and nothing else.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstring>

#if defined(ACCRUAL_PLAIN_READ) || BOOST_VERSION / 100 != 1081 || \
    !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define ACCRUAL_EMPTY_AWARE_READ 0
#else
#define ACCRUAL_EMPTY_AWARE_READ 1
#endif

namespace accrual::httpserver {

// One receive buffer whose read, when the kernel says it left nothing behind,
// tells the reactor the socket is empty. For a TCP socket with TCP_INQ set
// (see EnableEmptyReports) that nothing else reads from meanwhile; without
// the option, or in the plain build, a read never reports the socket empty.
struct EmptyAwareBuffer {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  const_iterator begin() const { return &buffer; }
  const_iterator end() const { return &buffer + 1; }

  boost::asio::mutable_buffer buffer;
  // Set by the read to whether it reported the socket empty.
  bool* emptied;
};

// Asks the kernel to tell, with every read on fd, how much is left behind it.
// False when it will not, or when nothing here would read it (the plain
// build), and then reads through EmptyAwareBuffer never report the socket
// empty.
inline bool EnableEmptyReports(int fd) {
#if ACCRUAL_EMPTY_AWARE_READ
  int on = 1;
  return ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace accrual::httpserver

#if ACCRUAL_EMPTY_AWARE_READ

namespace boost::asio::detail {

// The receive operation for EmptyAwareBuffer: Asio's own, but for reading
// the kernel's count of what is left and reporting an emptied socket.
template <>
class reactive_socket_recv_op_base<accrual::httpserver::EmptyAwareBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const accrual::httpserver::EmptyAwareBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const status result = receive(o);
    if (result != not_done) *o->buffers_.emptied = result == done_and_exhausted;
    return result;
  }

 private:
  static status receive(reactive_socket_recv_op_base* o) {
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    iovec iov{o->buffers_.buffer.data(), o->buffers_.buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_);
      if (n > 0) {
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        int left = -1;  // unknown unless the kernel says
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ &&
              c->cmsg_len >= CMSG_LEN(sizeof left))
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0 ? done_and_exhausted : done;
      }
      // As Asio's own receive: on a stream, an end or a failure ends the
      // socket's reads, and the reactor stops trying them unasked.
      if (n == 0) {
        if (!stream) return done;
        o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return stream ? done_and_exhausted : done;
    }
  }

  socket_type socket_;
  socket_ops::state_type state_;
  accrual::httpserver::EmptyAwareBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

#endif  // ACCRUAL_EMPTY_AWARE_READ
