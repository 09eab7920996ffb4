#pragma once
// One request of an HTTP proxy client, from its read head to the end of its
// answer: the destination, then a CONNECT tunnel or a forwarded exchange
// (server.h says what the client sees).

#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/task.h"
#include "core/inbound/http/http_client.h"
#include "core/inbound/http/server.h"
#include "core/relay/tcp.h"

namespace zelmio::core::inbound::http {

// What becomes of the client connection after a request.
enum class AfterRequest {
  KeepAlive,  // read the next request
  Close,      // close the connection
  Tunnelled,  // the connection went into a tunnel, which has ended
};

// Handles the request whose head parser has read from client; buffer holds
// what was read behind the head.
base::Task<AfterRequest> http_handle_request(const HttpProxyHandler& handler, relay::TcpStream& client,
                                             boost::beast::flat_buffer& buffer, RequestParser& parser);

// Writes one of the inbound's own answers with a Date; a refusal (anything
// but a CONNECT's 200) carries an explicit empty length, and close adds
// "Connection: close". False when the write failed.
base::Task<bool> http_write_own(relay::TcpStream& client, beast_http::response<beast_http::empty_body> res,
                                bool close);

// The Date value for now: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date_now();

}  // namespace zelmio::core::inbound::http
