// The listening channel.
#include "quaywire/ioloop/acceptor.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "quaywire/ioloop/ioloop_base.hpp"
#include "quaywire/log/log.hpp"

namespace quaywire {

Acceptor::Acceptor(detail::IOLoopBase* ioloop) : AsyncChat(ioloop) {}

std::shared_ptr<Acceptor> Acceptor::create(detail::IOLoopBase* ioloop) {
  return std::shared_ptr<Acceptor>(new Acceptor(ioloop));
}

// Whatever mask the caller passes is replaced by READ, because a listening socket reports incoming
// connections as readability.
void Acceptor::add_channel(channel_map* map, unsigned) { AsyncChat::add_channel(map, ioloop->READ); }

int Acceptor::bind_af_unspecified(const Address& addr) {
  if (socket) throw std::logic_error("the channel already has a socket");
  // "" is the wildcard; the resolver wants no host for it.
  const std::optional<std::string> host =
      addr.host.empty() ? std::nullopt : std::optional<std::string>(addr.host);
  const std::vector<AddrInfo> infos = getaddrinfo(host, addr.port, AF_UNSPEC, SOCK_STREAM, AI_PASSIVE);
  std::optional<std::system_error> last;
  for (const AddrInfo& info : infos) {
    // Drops any registration left from the previous candidate before the next socket is created.
    del_channel();
    try {
      create_socket(info.family, info.socktype);
      set_reuse_addr();
      bind(info.addr.address());
    } catch (const std::system_error& e) {
      // Only the latest failure is kept; it is the one rethrown when no candidate binds.
      last = e;
      if (socket) {
        del_channel();
        socket.close();
      }
      continue;
    }
    // The first candidate that creates, takes SO_REUSEADDR and binds wins; for host "" with an
    // IPv6 and an IPv4 wildcard result, whichever the resolver lists first is used.
    return info.family;
  }
  del_channel();
  if (last) throw *last;
  // Reached only when the resolver gave an empty list.
  throw std::system_error(EAI_NONAME, gai_category(), "getaddrinfo() returned an empty list");
}

void Acceptor::listen(int num) { AsyncChat::listen(num); }

void Acceptor::handle_accept() {
  std::optional<std::pair<Socket, Address>> pair;
  try {
    pair = accept();
  } catch (const std::system_error& e) {
    // Only generic-category ECONNABORTED is swallowed; the peer gave up between the readiness
    // report and accept().
    if (e.code().category() != std::generic_category() || e.code().value() != ECONNABORTED) throw;
    debug("call: handle_accept(); accept() returned ECONNABORTED", repr());
    return;
  }
  if (!pair) {
    debug("call: handle_accept(); accept() returned nothing", repr());
    return;
  }
  handle_accepted(std::move(pair->first), std::move(pair->second));
}

// Closing here keeps an accepted socket from staying open when no subclass takes it.
void Acceptor::handle_accepted(Socket sock, Address) {
  sock.close();
  log_info("unhandled accepted event", "warning");
}

}  // namespace quaywire
