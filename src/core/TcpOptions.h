#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

// The options one kind of connection carries, set in one place for every
// kind (the build lets no other file set a socket option). Every kind sets,
// in this order, SO_LINGER on with lingerSeconds, SO_KEEPALIVE and
// TCP_NODELAY; then SO_REUSEADDR, SO_RCVBUF and SO_SNDBUF, and
// TCP_NOTSENT_LOWAT where asked for.
struct TcpOptions {
    int lingerSeconds = 0;
    bool reuseAddress = false;
    // Both buffer sizes, where asked for.
    std::optional<int> bufferBytes = std::nullopt;
    // Set only on an open socket and only where the system has the option.
    std::optional<int> notSentLowat;
    // Warned before anything is set when the socket is not open; null sets
    // the options all the same (each then fails with its own warning).
    const char* notOpenText = nullptr;
    // The warnings name an option as "<name> 설정 실패: {}", or as
    // "<name> 옵션 설정 실패: {}" when this is set.
    bool sayOption = false;
};

// A server or stream link: linger 5 s, keep-alive, no delay, address reuse.
inline constexpr TcpOptions kLinkTcpOptions{.lingerSeconds = 5,
                                            .reuseAddress = true,
                                            .bufferBytes = std::nullopt,
                                            .notSentLowat = std::nullopt,
                                            .notOpenText = nullptr,
                                            .sayOption = false};

// Sets the options; a failing option is only warned and the next one is
// still set.
void applyTcpOptions(boost::asio::ip::tcp::socket& socket, const TcpOptions& options);

// The options of an acceptor: SO_REUSEADDR (a failure is returned).
boost::system::error_code applyAcceptorOptions(boost::asio::ip::tcp::acceptor& acceptor);

// Linger off: a close that returns at once, the kernel sending what is
// left in the background. Failures are ignored.
void releaseLinger(boost::asio::ip::tcp::socket& socket);

// Opens the socket as TCP over IPv4 and sets the link options. An open
// failure is logged with openFailText (one "{}" for the system message) and
// nothing is set. Returns whether the socket is open.
bool openLinkSocket(boost::asio::ip::tcp::socket& socket, const char* openFailText);
