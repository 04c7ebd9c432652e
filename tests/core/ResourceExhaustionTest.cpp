/*
 * Feeds isResourceExhaustion a table of system errno codes and two codes from outside it: running
 * short of descriptors, buffers or memory counts as exhaustion, other failures do not.
 */
#include "core/ResourceExhaustion.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace {

TEST(ResourceExhaustion, OnlyAShortageThatTimeCanCureCounts) {
    using boost::system::error_code;
    using boost::system::system_category;
    struct Case {
        int errnoValue;
        bool exhausted;
    };
    for (const Case c : {Case{EMFILE, true}, Case{ENFILE, true}, Case{ENOBUFS, true}, Case{ENOMEM, true},
                         Case{ECONNABORTED, false}, Case{EPERM, false}, Case{EPROTO, false}}) {
        SCOPED_TRACE(c.errnoValue);
        EXPECT_EQ(isResourceExhaustion(error_code(c.errnoValue, system_category())), c.exhausted);
    }
    EXPECT_FALSE(isResourceExhaustion(boost::asio::error::operation_aborted));
    // A default-constructed code means success, so it must not count either.
    EXPECT_FALSE(isResourceExhaustion(error_code()));
}

}  // namespace
