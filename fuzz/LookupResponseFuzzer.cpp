// libFuzzer target for the stream-server lookups' HTTP reply bodies: the
// integration assignment service's JSON and the feature load balancer's
// "key=value&..." text. Whatever the body, the answer is a port of 0..65535
// (or the empty address), with no exception escaping.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "p2p/FeatureSocketHandler.h"
#include "p2p/IntegrationSocketHandler.h"

namespace {

void checkEndpoint(const Endpoint& e) { fuzzsupport::check(e.port >= 0 && e.port <= 65535); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (fuzzsupport::setUpProcess(), true);
    (void)ready;
    const std::string body(reinterpret_cast<const char*>(data), size);
    checkEndpoint(IntegrationSocketHandler::parseISSResponse(body));
    checkEndpoint(FeatureSocketHandler::parseFeatureLBResponse(body));
    return 0;
}
