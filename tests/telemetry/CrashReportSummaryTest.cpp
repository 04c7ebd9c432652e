/*
 * Checks how a macOS crash report is reduced to a JSON summary and how the summary is turned into
 * short texts: suspect functions, faulting thread registers, error code and a one-line record.
 * Most cases start from a default fake report, edit its header or body, and pass it through
 * summarizeCrashReport before the text functions read the result. Others hand small JSON values
 * straight to the helpers to pin byte limits, number conversion and symbol filtering. The text
 * functions report bad input through fallback strings and logged warnings, so several tests
 * compare both.
 */
#include "telemetry/CrashReportSummary.h"

#include <gtest/gtest.h>

#include <functional>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/SyntheticCrashReport.h"
#include "telemetry/CrashReportFiles.h"

using nlohmann::json;
using testsupport::LogCapture;
using namespace crash::mac;

namespace {

// Registers of the default report's faulting thread. pc and lr lie inside image 0, so each carries
// that image's name and base, while sp, fp and far are printed bare. A text that ends in a
// description has no trailing space, unlike the pc-only texts further down.
const std::string kFaultingState =
    "[tid:1] pc=0x100001234 [VOZARUVAroduzez (base=0x100000000)] lr=0x100002000 [VOZARUVAroduzez "
    "(base=0x100000000)] sp=0x16F000000 fp=0x16F000010 far=0x0 esr=0x92000006 desc=(Data Abort) byte read "
    "Translation fault";

// Summary of a report written to disk and read back like the harvest does.
json summaryOfFile(const json& header, const json& body) {
    // The directory must outlive the read: the return value is computed before dir is destroyed,
    // so the file is still there when readJsonBlocks opens it.
    testsupport::TempDir dir;
    const auto path = fakes::writeCrashReport(dir.path(), "2024-05-10-142345", fakes::ipsText(header, body));
    return summarizeCrashReport(readJsonBlocks(path.string()));
}

// The fixed offset of 16 is what appears as 0x10 in the record texts of cases built from these
// frames. Without a line the sourceLine key is absent, and the suspect text then shows the symbol
// with no number in parentheses.
json frame(int image, const std::string& symbol, std::optional<int> line = std::nullopt) {
    json f = {{"imageIndex", image}, {"imageOffset", 16}, {"symbol", symbol}};
    if (line) f["sourceLine"] = *line;
    return f;
}

json thread(std::vector<json> frames) { return {{"frames", frames}}; }

TEST(CrashReportSummary, SummaryOfAValidReport) {
    const json s = summaryOfFile(fakes::crashHeader(), fakes::crashBody());

    // Header and body keys must arrive unchanged, so the expected values are taken from the same
    // fakes that produced the file.
    for (const char* key : {"app_name", "os_version", "bundleID", "app_version", "build_version", "timestamp"})
        EXPECT_EQ(s.at(key), fakes::crashHeader().at(key)) << key;
    for (const char* key : {"procName", "procPath", "cpuType", "parentPid", "uptime", "faultingThread", "exception",
                            "termination"})
        EXPECT_EQ(s.at(key), fakes::crashBody().at(key)) << key;
    EXPECT_FALSE(s.contains("bug_type"));
    EXPECT_FALSE(s.contains("threads"));
    EXPECT_EQ(s.at("threadCount"), 2u);
    // The JSON library compares signed and unsigned numbers by value, so the equality above would
    // also pass for a signed count. The stored type needs its own check.
    EXPECT_TRUE(s.at("threadCount").is_number_unsigned());
    EXPECT_EQ(s.at("esr_description"), "(Data Abort) byte read Translation fault");

    // Frames keep only the typed keys the record uses.
    const json& top = s.at("stackFramesByThread").at(1).at(0);
    // Comparing the whole object also fails on an extra key, which checking keys one by one would
    // miss.
    EXPECT_EQ(top, json({{"imageIndex", 0},
                         {"imageOffset", 0x1234},
                         {"symbol", "Agent::crashHere()"},
                         {"symbolLocation", "20"},
                         {"sourceLine", 42}}));
    EXPECT_EQ(s.at("stackFramesByThread").at(1).size(), 4u);
    EXPECT_EQ(s.at("threadStateByThread").at(0), json({{"pc", 6442450944ULL + 0x40}}));
    EXPECT_EQ(s.at("threadStateByThread").at(1).at("esr"),
              json({{"value", 0x92000006ULL}, {"description", "(Data Abort) byte read Translation fault"}}));
    EXPECT_FALSE(s.at("threadStateByThread").at(1).contains("cpsr"));
    EXPECT_EQ(s.at("usedImages").at(1),
              json({{"index", 1},
                    {"name", "libsystem_kernel.dylib"},
                    {"path", "/usr/lib/system/libsystem_kernel.dylib"},
                    {"base", 6442450944ULL},
                    {"size", 0x40000}}));

    // Thread 1 has four frames but only two are named as suspects. The tag is followed by the
    // thread index, then the symbols joined by arrows; 42 is the source line of the first, and the
    // second has none.
    EXPECT_EQ(findSuspectSymbol(s), "[FTH][1] Agent::crashHere()(42) → Agent::run()");
    EXPECT_EQ(crashThreadState(s), kFaultingState);
    EXPECT_EQ(findErrorCode(s), "0x1");
    EXPECT_EQ(apdataText(s), "2024/05/10 14:23:45: VOZARUVAroduzez: VOZARUVAroduzez: 0x1234: 0x1");
}

// Each variant of the default report and what the record's summary texts become.
TEST(CrashReportSummary, SummaryTextsOfReportVariants) {
    // An empty warns list means no warning may be logged at all. A filled one only requires the
    // listed texts, so additional warnings would not fail the case.
    struct Case {
        const char* name;
        std::function<void(json& header, json& body)> edit;
        std::string suspect;
        std::string state;
        std::string apdata;
        std::vector<std::string> warns;
    };
    const std::string okApdata = "2024/05/10 14:23:45: VOZARUVAroduzez: VOZARUVAroduzez: 0x1234: 0x1";
    // A missing thread list and an empty one give different errors, so the two must stay apart. An
    // error code that cannot be parsed is passed on as the raw text before the first comma, which
    // is empty when the list starts with a comma.
    const std::vector<Case> cases = {
        {"no threads at all", [](json&, json& b) { b.erase("threads"); }, "error:no_stack_frames_by_thread",
         "error:no_thread_state", "2024/05/10 14:23:45: VOZARUVAroduzez: unknown: unknown: 0x1",
         {"유효한 stackFramesByThread 정보가 없어 의심 함수를 찾을 수 없습니다."}},
        {"empty thread list", [](json&, json& b) { b["threads"] = json::array(); }, "error:no_valid_suspect_symbol",
         "error:no_thread_state", "2024/05/10 14:23:45: VOZARUVAroduzez: unknown: unknown: 0x1",
         {"오류가 난 함수를 찾을 수 없습니다", "faultingThread index 1가 threadState 배열 범위를 벗어났습니다"}},
        {"only library symbols in the faulting thread",
         [](json&, json& b) {
             // Only the frames are replaced, so the thread keeps its registers and the state text
             // stays the default. No symbol passes the filter, so the library names are listed
             // after all, under the -NF tag.
             b["threads"][1]["frames"] = {frame(0, "boost::asio::detail::scheduler::run()"),
                                          frame(0, "std::__shared_count::~__shared_count()", 7)};
         },
         "[FTH-NF][1] boost::asio::detail::scheduler::run() → std::__shared_count::~__shared_count()(7)",
         kFaultingState, "2024/05/10 14:23:45: VOZARUVAroduzez: VOZARUVAroduzez: 0x10: 0x1", {}},
        {"no frame of ours in the faulting thread",
         [](json&, json& b) {
             // Replacing the whole list also drops the thread states. Thread 1 has only a frame of
             // image 1, so the search moves to the other threads; it gets no label of its own, and
             // the empty symbol in thread 2 is skipped. The record still takes image and offset
             // from the faulting thread's first frame, whichever image that is.
             b["threads"] = {thread({frame(0, "A::f()", 3), frame(1, "lib"), frame(0, "A::g()")}),
                             thread({frame(1, "only_lib")}),
                             thread({frame(0, ""), frame(0, "C::h()", 9)})};
             // 4294967296 is 0x100000000, exactly the base of image 0, so an address equal to the
             // base counts as inside the image.
             b["threads"][1]["threadState"] = {{"pc", {{"value", 4294967296ULL}}}};
         },
         "[OTH][0] A::f()(3) → A::g() [2] C::h()(9)", "[tid:1] pc=0x100000000 [VOZARUVAroduzez (base=0x100000000)] ",
         "2024/05/10 14:23:45: VOZARUVAroduzez: libsystem_kernel.dylib: 0x10: 0x1", {}},
        {"only library symbols anywhere, none in the faulting thread",
         [](json&, json& b) {
             b["threads"] = {thread({frame(0, "spdlog::logger::log()")}), thread({frame(1, "lib")})};
         },
         "[OTH-NF][0] spdlog::logger::log()", "error:no_thread_state",
         "2024/05/10 14:23:45: VOZARUVAroduzez: libsystem_kernel.dylib: 0x10: 0x1", {}},
        {"faulting thread -1",
         [](json&, json& b) { b["faultingThread"] = -1; },
         "[OTH][1] Agent::crashHere()(42) → Agent::run()", "error:no_thread_state",
         "2024/05/10 14:23:45: VOZARUVAroduzez: unknown: unknown: 0x1",
         {"faultingThread index -1가 threadState 배열 범위를 벗어났습니다"}},
        {"no thread state in the faulting thread",
         [](json&, json& b) { b["threads"][1].erase("threadState"); },
         "[FTH][1] Agent::crashHere()(42) → Agent::run()", "error:no_thread_state", okApdata, {}},
        {"unknown error code",
         [](json&, json& b) { b["exception"]["codes"] = "KERN_INVALID_ADDRESS, 0x1"; },
         "[FTH][1] Agent::crashHere()(42) → Agent::run()", kFaultingState,
         "2024/05/10 14:23:45: VOZARUVAroduzez: VOZARUVAroduzez: 0x1234: KERN_INVALID_ADDRESS", {"findErrorCode parse 실패: "}},
        {"error code list starting with a comma",
         [](json&, json& b) { b["exception"]["codes"] = ", 0x1"; }, "[FTH][1] Agent::crashHere()(42) → Agent::run()",
         kFaultingState, "2024/05/10 14:23:45: VOZARUVAroduzez: VOZARUVAroduzez: 0x1234: ",
         {"findErrorCode parse 실패: "}},
        {"no exception, no time, no app name",
         [](json& h, json& b) {
             // The missing parts become "unknown" one by one. The image name is still known
             // because it comes from the image list, not from the header's app name.
             b.erase("exception");
             h.erase("timestamp");
             h.erase("app_name");
         },
         "[FTH][1] Agent::crashHere()(42) → Agent::run()", kFaultingState,
         "unknown: unknown: VOZARUVAroduzez: 0x1234: unknown", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json header = fakes::crashHeader();
        json body = fakes::crashBody();
        c.edit(header, body);
        const json s = summaryOfFile(header, body);
        // Capturing starts after the summary is built, so only warnings from the three text
        // functions below are counted.
        LogCapture log;
        EXPECT_EQ(findSuspectSymbol(s), c.suspect);
        EXPECT_EQ(crashThreadState(s), c.state);
        EXPECT_EQ(apdataText(s), c.apdata);
        for (const auto& w : c.warns) {
            EXPECT_TRUE(log.contains("[warning] ") && log.contains(w)) << w << log.text();
        }
        if (c.warns.empty()) {
            EXPECT_FALSE(log.contains("[warning]")) << log.text();
        }
    }
}

TEST(CrashReportSummary, BrokenStructureThrows) {
    // EXPECT_THROW checks only the type, so the inner handler compares the message and rethrows
    // for the outer check to see.
    EXPECT_THROW(
        {
            try {
                summarizeCrashReport({fakes::crashHeader()});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Crash report 구조가 잘못되었습니다");
                throw;
            }
        },
        std::runtime_error);
    json body = fakes::crashBody();
    // This is the body's own threadState, not one inside a thread. An esr or description of the
    // wrong type throws, while an esr object without a description gives an empty text.
    body["threadState"]["esr"] = "not an object";
    EXPECT_THROW(summarizeCrashReport({fakes::crashHeader(), body}), json::type_error);
    body["threadState"]["esr"] = {{"description", 5}};
    EXPECT_THROW(summarizeCrashReport({fakes::crashHeader(), body}), json::type_error);
    body["threadState"]["esr"] = json::object();
    EXPECT_EQ(summarizeCrashReport({fakes::crashHeader(), body}).at("esr_description"), "");

    // Values of other types than expected give absent keys, not errors.
    const json s = summarizeCrashReport({"text", {{"threads", 7}, {"usedImages", json::array()}}});
    // The count is the JSON value's size, which is 1 for a plain number such as 7 and 0 for null.
    // An empty image list leaves no usedImages key.
    EXPECT_EQ(s, json({{"threadCount", 1u}}));
    EXPECT_EQ(summarizeCrashReport({json::object(), {{"threads", nullptr}}}).at("threadCount"), 0u);
    json oddBody = json::object();
    // A thread that is not an object still takes its place as an empty array, so later threads
    // keep the index that faultingThread refers to. Inside a thread, the bare 7 and the frame
    // whose only key has a fractional value are dropped.
    oddBody["threads"] = json::array(
        {5, json::object({{"frames", json::array({7, json::object({{"imageIndex", 1.5}}),
                                                  json::object({{"symbol", "s"}})})}})});
    oddBody["usedImages"] = json::array({3});
    const json odd = summarizeCrashReport({json::object(), oddBody});
    EXPECT_EQ(odd.at("stackFramesByThread"),
              json::array({json::array(), json::array({json::object({{"symbol", "s"}})})}));
    EXPECT_EQ(odd.at("threadStateByThread"), json::array({json::array(), json::object()}));
    EXPECT_EQ(odd.at("usedImages"), json::array({json::object(
                                         {{"index", 0}, {"name", ""}, {"path", ""}, {"base", nullptr}, {"size", nullptr}})}));
}

TEST(CrashReportSummary, RegisterValuesAndImageBounds) {
    uint64_t out = 7;
    // A negative value is accepted and reinterpreted as unsigned, so -1 becomes the largest 64-bit
    // number.
    EXPECT_TRUE(extractValueField({{"pc", {{"value", -1}}}}, "pc", out));
    EXPECT_EQ(out, UINT64_MAX);
    out = 7;
    EXPECT_FALSE(extractValueField({{"pc", {{"value", 1.5}}}}, "pc", out));
    EXPECT_FALSE(extractValueField({{"pc", 5}}, "pc", out));
    EXPECT_FALSE(extractValueField({{"lr", {{"value", 5}}}}, "pc", out));
    // Still the 7 set before the three failed calls: a fractional value, a register that is not an
    // object and a missing register all leave the output untouched.
    EXPECT_EQ(out, 7u);

    // Each image covers its base up to, but not including, base plus size: 0x1FF belongs to App,
    // 0x200 to the nameless second image and 0x210 to none. The last image's end overflows 64 bits
    // to 0xE, so a range check must not rely on base plus size.
    const json images = {{{"name", "App"}, {"base", 0x100u}, {"size", 0x100u}},
                         {{"base", 0x200u}, {"size", 0x10u}},
                         {{"name", "Wrapped"}, {"base", UINT64_MAX - 1}, {"size", 0x10u}}};
    const auto state = [&](uint64_t pc) {
        return crashThreadState(
            {{"faultingThread", 0}, {"threadStateByThread", json::array({json::object({{"pc", pc}})})}, {"usedImages", images}});
    };
    EXPECT_EQ(state(0x100), "[tid:0] pc=0x100 [App (base=0x100)] ");
    EXPECT_EQ(state(0x1FF), "[tid:0] pc=0x1FF [App (base=0x100)] ");
    EXPECT_EQ(state(0x200), "[tid:0] pc=0x200 [unknown (base=0x200)] ");
    EXPECT_EQ(state(0x210), "[tid:0] pc=0x210 ");
    EXPECT_EQ(state(UINT64_MAX), "[tid:0] pc=0xFFFFFFFFFFFFFFFF [Wrapped (base=0xFFFFFFFFFFFFFFFE)] ");
    // With unsigned wraparound, 0x5 minus the last image's base is 7, which is below its size of
    // 0x10. Only a check that pc is not below the base keeps this address out.
    EXPECT_EQ(state(0x5), "[tid:0] pc=0x5 ");
}

TEST(CrashReportSummary, LongTextsAreCutAt512Bytes) {
    // Many suspects: the text stops at 512 bytes with "...".
    std::vector<json> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(frame(0, "Namespace::Function" + std::to_string(i) + "()", i));
    const json s = {{"faultingThread", 0}, {"stackFramesByThread", json::array({json(frames)})}};
    const std::string suspect = findSuspectSymbol(s);
    EXPECT_EQ(suspect.size(), 512u);
    EXPECT_EQ(suspect.rfind("[FTH][0] Namespace::Function0()(0) → ", 0), 0u);
    EXPECT_EQ(suspect.substr(509), "...");

    // Many threads: whole lines while they fit, then a cut line.
    std::vector<json> threads;
    // Each line takes 103 bytes, the tag 5 and each separator 1. Threads 0 to 3 therefore end at
    // byte 420, thread 4 would end at 524 and is cut, and thread 5 is never begun.
    for (int i = 0; i < 9; ++i)
        threads.push_back(json::array({frame(0, "Worker" + std::to_string(i) + std::string(90, 'x') + "()")}));
    const std::string others = findSuspectSymbol({{"stackFramesByThread", threads}});
    EXPECT_EQ(others.size(), 512u);
    EXPECT_EQ(others.rfind("[OTH][0] Worker0xxx", 0), 0u);
    EXPECT_NE(others.find("xx() [1] Worker1xx"), std::string::npos);
    EXPECT_NE(others.find("xx() [4] Worker4xx"), std::string::npos);
    EXPECT_EQ(others.find("[5]"), std::string::npos);
    EXPECT_EQ(others.substr(509), "...");

    // The thread state likewise.
    const json longDesc = {{"faultingThread", 0},
                           {"threadStateByThread",
                            json::array({json::object(
                                {{"esr", {{"value", 1u}, {"description", std::string(600, 'd')}}}})})}};
    const std::string state = crashThreadState(longDesc);
    EXPECT_EQ(state.size(), 512u);
    EXPECT_EQ(state.rfind("[tid:0] esr=0x1 desc=ddd", 0), 0u);
    EXPECT_EQ(state.substr(509), "...");
}

TEST(CrashReportSummary, LabelAndLineLimits) {
    struct Case {
        std::size_t used;
        std::string label;
        bool whole;
        std::string written;
        std::size_t usedAfter;
    };
    // Room is kept for three dots, so a label that does not fit is cut at byte 509. With 509 bytes
    // already used, nothing is written, not even dots, but truncated is still set. A cut leaves
    // the used count unchanged, so callers must go by truncated, not by the count.
    const std::vector<Case> labels = {
        {0, "[FTH]", true, "[FTH]", 5},
        {507, "[FTH]", true, "[FTH]", 512},
        {508, "[FTH]", false, "[...", 508},  // 509 - 508 bytes, then the dots
        {509, "[FTH]", false, "", 509},
    };
    for (const auto& c : labels) {
        SCOPED_TRACE(c.used);
        std::ostringstream out;
        std::size_t used = c.used;
        bool truncated = false;
        EXPECT_EQ(appendLabel(out, used, truncated, c.label, 512), c.whole);
        EXPECT_EQ(out.str(), c.written);
        EXPECT_EQ(used, c.usedAfter);
        EXPECT_EQ(truncated, !c.whole);
        if (!c.whole) {
            EXPECT_FALSE(appendLabel(out, used, truncated, "x", 512));  // nothing more once cut
        }
    }

    std::ostringstream out;
    std::size_t used = 0;
    bool truncated = false;
    // A thread without symbols writes neither label nor separator, so the next line still starts
    // the text without a leading space.
    appendThreadLine(3, {}, out, used, truncated, 512);
    EXPECT_EQ(out.str(), "");
    appendThreadLine(3, {"a", "b"}, out, used, truncated, 512);
    appendThreadLine(4, {"c"}, out, used, truncated, 512);
    EXPECT_EQ(out.str(), "[3] a → b [4] c");
    // The count is in bytes, not characters: the arrow takes three bytes in UTF-8, making 17 bytes
    // for 15 characters.
    EXPECT_EQ(used, std::string("[3] a → b [4] c").size());
    used = 512;
    appendThreadLine(5, {"d"}, out, used, truncated, 512);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(out.str(), "[3] a → b [4] c");
}

TEST(CrashReportSummary, SuspectFilterAndErrorCodes) {
    EXPECT_FALSE(isValidSymbol(""));
    EXPECT_FALSE(isValidSymbol("boost_asio_detail_posix_thread_function"));
    EXPECT_FALSE(isValidSymbol("x::__asan::y"));
    EXPECT_TRUE(isValidSymbol("Boost::Asio::run"));  // case-sensitive

    // A frame needs image index 0 and a symbol that passes the filter. The signal trampoline, the
    // frame of image 1 and the one without an image are left out, and a negative source line is
    // printed as it stands.
    std::vector<std::string> out;
    collectSuspects(json::array({{{"imageIndex", 0}, {"symbol", ""}},
                                 {{"imageIndex", 0}, {"symbol", "bare"}},
                                 {{"imageIndex", 0u}, {"symbol", "_sigtramp"}},
                                 {{"imageIndex", 1}, {"symbol", "other"}},
                                 {{"symbol", "noimage"}},
                                 {{"imageIndex", 0}, {"symbol", "lined"}, {"sourceLine", -2}}}),
                    out, true);
    EXPECT_EQ(out, (std::vector<std::string>{"bare", "lined(-2)"}));
    // Input that is not an array adds nothing and also does not clear what was collected before.
    collectSuspects("not frames", out, false);
    EXPECT_EQ(out.size(), 2u);

    const auto code = [](const json& codes) { return findErrorCode({{"exception", {{"codes", codes}}}}); };
    // Only the first code is used, and it is printed again as upper-case hex without leading
    // zeros. Text without a prefix is read as hex too, so "10" gives 0x10 and not 0xA.
    EXPECT_EQ(code("0x01, 0x00"), "0x1");
    EXPECT_EQ(code("  0xdeadBEEF"), "0xDEADBEEF");
    EXPECT_EQ(code("10"), "0x10");
    LogCapture log;
    // This value needs 65 bits, so parsing fails; the raw text is returned and the failure is
    // logged once.
    EXPECT_EQ(code("0x1FFFFFFFFFFFFFFFF, 0"), "0x1FFFFFFFFFFFFFFFF");
    EXPECT_EQ(log.count("findErrorCode parse 실패: "), 1u);
    EXPECT_EQ(code(5), "unknown");
    EXPECT_EQ(findErrorCode({{"exception", "x"}}), "unknown");
}

TEST(CrashReportSummary, OsVersion) {
    // The version is the number after "macOS" and whitespace, and text without such a match comes
    // back whole. In "macOSX 12 then macOS  11.7.10" the first occurrence is followed by X, so the
    // search must go on to the second. The 200,000 digits guard against matching that recurses per
    // character, as std::regex can, and runs out of stack.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"macOS 14.2.1 (23C71)", "14.2.1"},
        {"Mac OS X 10.15.7", "Mac OS X 10.15.7"},
        {"macOS\t\n 13", "13"},
        {"macOSX 12 then macOS  11.7.10", "11.7.10"},
        {"macOS beta", "macOS beta"},
        {"", ""},
        {"macOS " + std::string(200000, '1'), std::string(200000, '1')},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(osVersionOf(in), want) << in.substr(0, 40);
}

}  // namespace
