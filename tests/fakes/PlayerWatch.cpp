/*
 * Plays the web page's side of a viewing session by sending fixed JSON requests and sorting the
 * answers into texts and media. The order is connect, login (gateway first, then init), start,
 * then the reads. Nothing is read in the background: messages are collected only while readMedia
 * or readService runs, and each of them also keeps the kind it was not asked for. Both work
 * against the whole history, not just what arrives during the call.
 */
#include "fakes/PlayerWatch.h"

namespace testsupport {

using nlohmann::json;

PlayerWatch::PlayerWatch(bool tls, std::filesystem::path caCert) : tls_(tls), client_(tls, std::move(caCert)) {}

bool PlayerWatch::connect(uint16_t port) { return !client_.connect(port, tls_ ? "" : "agent"); }

bool PlayerWatch::login(const Broadcast& b) { return loginGateway(b) && init(b); }

// Success here means only that the request was sent; the agent's answer has to be read with
// readService.
bool PlayerWatch::loginGateway(const Broadcast& b) {
    const json gatewayLogin = {{"SVC", 40},
                               {"DATA",
                                {{"BJID", "bj01"}, {"JOINLOG", ""}, {"addinfo", ""}, {"broadno", b.broadNo},
                                 {"category", "7"}, {"center_ip", "127.0.0.1"}, {"center_port", b.centerPort},
                                 {"cli_type", 1}, {"cookie", ""}, {"fanticket", ""}, {"gate_ip", "127.0.0.1"},
                                 {"gate_port", b.gatewayPort}, {"guid", "guid"}, {"update_info", 0}}}};
    return !client_.send(gatewayLogin.dump(), true);
}

bool PlayerWatch::init(const Broadcast& b) {
    const json init = {{"SVC", 4},
                       {"DATA",
                        {{"APPDATA", ""}, {"BJID", "bj01"}, {"BNO", b.broadNo}, {"CIP", "127.0.0.1"},
                         {"CPORT", b.centerPort}, {"GUID", "guid"}, {"JOINLOG", ""}, {"PARENTBNO", 0},
                         {"QUALITY", b.quality}, {"SCRAPBJ", false}, {"SETBPS", 0}, {"SIP", 0}, {"SPORT", 0},
                         {"SPROTOCOL", 0}, {"SSBUF", b.ssBuf}, {"TICKET", "t"}, {"TICKETLEN", 1}}}};
    return !client_.send(init.dump(), true);
}

bool PlayerWatch::start() { return !client_.send(R"({"SVC":5,"DATA":{}})", true); }

bool PlayerWatch::readOne(std::chrono::milliseconds bound) {
    auto r = client_.read(bound);
    if (r.ec) return false;
    if (r.text)
        texts.push_back(std::move(r.data));
    else {
        // media and mediaAt grow together, so one index fits both. The time is when the test read
        // the message, which can be later than its arrival.
        media.emplace_back(r.data.begin(), r.data.end());
        mediaAt.push_back(std::chrono::steady_clock::now());
    }
    return true;
}

bool PlayerWatch::readMedia(size_t n, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // Counts media from earlier reads too: with 3 already held, n = 5 reads until two more have
    // come. Texts met on the way use up time but not the count.
    while (media.size() < n) {
        // Each read gets only the time still left, so many small messages cannot stretch the total
        // past the bound. Less than a whole millisecond left rounds down to zero and ends the
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readOne(left)) return false;
    }
    return true;
}

json PlayerWatch::readService(int svc, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // Starts from the first text ever kept and removes none, so asking again for the same service
    // returns the same first match. Within one call, seen keeps texts from being parsed twice.
    for (size_t seen = 0;;) {
        for (; seen < texts.size(); ++seen) {
            // With exceptions off, text that is not JSON becomes a discarded value, which is no
            // object and is passed over.
            json j = json::parse(texts[seen], nullptr, false);
            if (j.is_object() && j.value("SVC", -1) == svc) return j;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readOne(left)) return nullptr;
    }
}

}  // namespace testsupport
