#pragma once
// Runs a hiredis asynchronous context on an Asio io_context. hiredis says when it wants to read or write its
// socket; a stream_descriptor on that socket waits for readiness and calls hiredis back. The descriptor never
// owns the socket: hiredis closes it when it frees the context, after telling us through its cleanup hook.

#include <boost/asio/io_context.hpp>

struct redisAsyncContext;

namespace kestrova::relay_service {

// Hooks the context to the io_context. False when the context already has an event library or no socket.
bool attachRedisToAsio(redisAsyncContext* context, boost::asio::io_context& io);

}  // namespace kestrova::relay_service
