#pragma once

#include <boost/asio/ip/tcp.hpp>

// Opens a server link's socket as TCP over IPv4 and sets, in this order,
// SO_LINGER on with 5 seconds, SO_KEEPALIVE, TCP_NODELAY and SO_REUSEADDR.
// An open failure is logged with openFailText (one "{}" for the system
// message) and nothing is set; a failing option is only warned and the next
// one is still set. Returns whether the socket is open.
bool openLinkSocket(boost::asio::ip::tcp::socket& socket, const char* openFailText);
