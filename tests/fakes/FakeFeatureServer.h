#pragma once

#include <cstdint>
#include <string>

#include "core/DefaultConfig.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakeParentPeer.h"

namespace testsupport {

// A feature load balancer and the feature server it names, both on
// 127.0.0.1. The load balancer is a FakeHttpServer that answers every
// lookup with "fc_ip=127.0.0.1&fc_port=<server port>" (queue other replies
// on `balancer`); the server is a FakeParentPeer with the feature server's
// script (51014 to the broadcast request), recording every packet it gets
// (52011 and the keep-alive included). For its life the agent's settings
// point the feature load balancer at `balancer`.
class FakeFeatureServer {
public:
    static FakeParentPeer::Script featureScript() {
        FakeParentPeer::Script script;
        script.streamAnswer = 51014;
        script.healthEchoDelay.reset();
        return script;
    }

    explicit FakeFeatureServer(FakeParentPeer::Script script = featureScript())
        : server(std::move(script)),
          oldDomain_(DefaultConfig::values.featureLoadBalancerDomain),
          oldPort_(DefaultConfig::values.featureLoadBalancerPort) {
        fakes::HttpReply reply;
        reply.body = lookupReply();
        balancer.setDefaultReply(reply);
        DefaultConfig::values.featureLoadBalancerDomain = "127.0.0.1";
        DefaultConfig::values.featureLoadBalancerPort = balancer.port();
    }
    ~FakeFeatureServer() {
        DefaultConfig::values.featureLoadBalancerDomain = oldDomain_;
        DefaultConfig::values.featureLoadBalancerPort = oldPort_;
    }
    FakeFeatureServer(const FakeFeatureServer&) = delete;
    FakeFeatureServer& operator=(const FakeFeatureServer&) = delete;

    std::string lookupReply() const { return "fc_ip=127.0.0.1&fc_port=" + std::to_string(server.port()); }

    fakes::FakeHttpServer balancer;
    FakeParentPeer server;

private:
    std::string oldDomain_;
    int32_t oldPort_;
};

}  // namespace testsupport
