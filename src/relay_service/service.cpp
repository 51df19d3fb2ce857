#include "relay_service/service.h"

#include "relay_service/connections.h"
#include "relay_service/redis_link.h"

namespace kestrova::relay_service {

using tcp = boost::asio::ip::tcp;

RelayService::RelayService(boost::asio::io_context& io, const Clock& clock, ServiceConfig config)
    : io_(io), clock_(clock), config_(std::move(config)), acceptor_(io), sweeper_(io) {
  Store* store = nullptr;
  if (config_.redisHost) {
    redis_ = std::make_unique<RedisLink>(io_, *config_.redisHost, config_.redisPort, clock_,
                                         config_.limits.announcementLife);
    store = redis_.get();
  } else {
    memory_ = std::make_unique<MemoryStore>(clock_, config_.limits.announcementLife);
    store = memory_.get();
  }
  hub_ = std::make_unique<Hub>(clock_, config_.limits, metrics_, redis_.get());
  routes_ = std::make_unique<Routes>(clock_, config_.limits, metrics_, *hub_, *store, redis_.get());
}

RelayService::~RelayService() = default;

bool RelayService::start(std::string& error) {
  if (config_.tlsCert || config_.tlsKey) {
    if (!config_.tlsCert || !config_.tlsKey) {
      error = "--tls-cert and --tls-key go together";
      return false;
    }
    tls_.emplace(boost::asio::ssl::context::tls_server);
    tls_->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                      boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                      boost::asio::ssl::context::no_tlsv1_1);
    boost::system::error_code e;
    tls_->use_certificate_chain_file(*config_.tlsCert, e);
    if (e) {
      error = "cannot use the certificate " + *config_.tlsCert + ": " + e.message();
      return false;
    }
    tls_->use_private_key_file(*config_.tlsKey, boost::asio::ssl::context::pem, e);
    if (e) {
      error = "cannot use the private key " + *config_.tlsKey + ": " + e.message();
      return false;
    }
  }
  boost::system::error_code e;
  acceptor_.open(config_.listen.protocol(), e);
  if (!e) acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
  if (!e) acceptor_.bind(config_.listen, e);
  if (!e) acceptor_.listen(boost::asio::socket_base::max_listen_connections, e);
  if (e) {
    error = "cannot listen on " + config_.listen.address().to_string() + ":" + std::to_string(config_.listen.port()) +
            ": " + e.message();
    acceptor_.close(e);
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  hub_->start();
  if (redis_) {
    // Losing and finding Redis again is worth a line in the service's log; nothing else is.
    auto hubState = std::move(redis_->onState);
    redis_->onState = [this, hubState = std::move(hubState)](bool up) {
      hubState(up);
      if (notice)
        notice(up ? "Redis at " + redis_->address() + " is reachable"
                  : "Redis at " + redis_->address() + " is unreachable; retrying");
    };
    redis_->start();
  }
  accept();
  scheduleSweep();
  return true;
}

void RelayService::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  sweeper_.cancel();
}

std::string RelayService::describe() const {
  const auto address = config_.listen.address();
  std::string text = "listening on " + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                     std::to_string(port_) + (tls_ ? " (TLS)" : "");
  if (redis_) {
    text += ", Redis at " + redis_->address() + ", node " + hub_->node();
  } else {
    text += ", in memory (one node)";
  }
  return text;
}

void RelayService::sweep() {
  hub_->sweep();
  routes_->prune();
  if (memory_) memory_->prune();
}

void RelayService::accept() {
  acceptor_.async_accept(
      [this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code error, tcp::socket socket) {
        if (alive.expired() || !acceptor_.is_open()) return;
        if (!error) {
          serveConnection(std::move(socket), tls_ ? &*tls_ : nullptr,
                          ConnectionContext{*routes_, *hub_, config_.limits, metrics_, alive_});
        }
        accept();
      });
}

void RelayService::scheduleSweep() {
  sweeper_.expires_after(std::chrono::seconds(1));
  sweeper_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code error) {
    if (error || alive.expired()) return;
    sweep();
    scheduleSweep();
  });
}

}  // namespace kestrova::relay_service
