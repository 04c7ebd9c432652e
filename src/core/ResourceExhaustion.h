#pragma once

#include <boost/system/error_code.hpp>

// EMFILE, ENFILE, ENOBUFS, ENOMEM: failures that only time can cure. An
// accept that fails so leaves the connection in the backlog, so a retry at
// once fails again at once: such a loop paces itself with a back-off.
bool isResourceExhaustion(const boost::system::error_code& ec);
