/*
 * Matches an error code against four conditions of exhausted descriptors, buffers or memory; any
 * other code, success included, gives false.
 */
#include "core/ResourceExhaustion.h"

#include <boost/asio/error.hpp>

bool isResourceExhaustion(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == error::no_buffer_space || ec == error::no_memory;
}
