#pragma once

#include <cstdint>
#include <string>

#include "core/HttpClient.h"
#include "socket/BaseSocket.h"

// The HTTP lookup that names a stream's source (the feature load balancer,
// the integration stream assignment): one request, blocking for up to its
// time-out; no answer or a status other than 200 is logged under the
// broadcast and quality, and a 200's body is read by `parse`. An empty
// Endpoint on any failure. Touches no handler state.
class SourceLookup {
public:
    using Parse = Endpoint (*)(const std::string& body);

    static Endpoint fetch(const HttpClient::Request& request, int32_t broadNo, const std::string& qualityName,
                          Parse parse);
};
