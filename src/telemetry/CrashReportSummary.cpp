/*
 * Condenses the parsed blocks of a crash report into one flat JSON summary and derives short texts
 * from it. summarizeCrashReport has to run first: findSuspectSymbol, crashThreadState,
 * findErrorCode and apdataText read the keys it writes, while osVersionOf works on a plain string.
 * Threads and images keep their positions from the report, because "faultingThread" and
 * "imageIndex" are used as array indexes later on. Lookups go through member and type checks, so
 * absent or oddly typed values mostly end in a fallback text instead of an exception.
 */
#include "telemetry/CrashReportSummary.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "core/Logger.h"

namespace crash::mac {

using nlohmann::json;

namespace {

// Copied with whatever type the report gives them, so a reader of the summary has to check the
// type itself.
constexpr const char* kHeaderKeys[] = {"app_name", "os_version", "bundleID", "app_version", "build_version",
                                       "timestamp"};

// Later steps depend on some of these: "faultingThread" selects the crashed thread and "exception"
// feeds findErrorCode. Without them those steps fall back to their error or "unknown" results.
constexpr const char* kBodyKeys[] = {"cpuType",         "modelCode",       "procName",        "procPath",
                                     "procLaunch",      "captureTime",     "parentProc",      "parentPid",
                                     "responsibleProc", "responsiblePid",  "uptime",          "translated",
                                     "bootSessionUUID", "sip",             "codeSigningID",   "codeSigningTeamID",
                                     "faultingThread",  "termination",     "exception"};

// Holds key as an object member.
const json* member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    // The result points into value and is not a copy, so it holds only while value lives and is
    // not changed. Null stands for both "not an object" and "no such key", which lets callers test
    // once.
    return it == value.end() ? nullptr : &*it;
}

// A frame reduced to the keys the summary uses, each only with its expected type.
json trimFrame(const json& frame) {
    json out = json::object();
    if (!frame.is_object()) return out;
    if (const json* v = member(frame, "imageIndex"); v && v->is_number_integer()) out["imageIndex"] = *v;
    if (const json* v = member(frame, "symbol"); v && v->is_string()) out["symbol"] = *v;
    if (const json* v = member(frame, "symbolLocation"); v && v->is_string()) out["symbolLocation"] = *v;
    if (const json* v = member(frame, "imageOffset"); v && v->is_number()) out["imageOffset"] = *v;
    if (const json* v = member(frame, "sourceLine"); v && v->is_number_integer()) out["sourceLine"] = *v;
    return out;
}

// Yields an array even for a thread without frames, so the thread keeps its place in the summary.
// Frames left with no usable key are dropped; the first element is thus the topmost frame that had
// any usable data.
json threadFrames(const json& thread) {
    json frames = json::array();
    const json* list = member(thread, "frames");
    if (!list || !list->is_array()) return frames;
    for (const auto& frame : *list) {
        json trimmed = trimFrame(frame);
        if (!trimmed.empty()) frames.push_back(std::move(trimmed));
    }
    return frames;
}

// A thread that is not an object gives an empty array and one without register data an empty
// object. crashThreadState treats both as "no thread state".
json threadRegisters(const json& thread) {
    if (!thread.is_object()) return json::array();
    json regs = json::object();
    const json* state = member(thread, "threadState");
    if (!state || !state->is_object()) return regs;
    for (const char* name : {"pc", "lr", "far", "sp", "fp"}) {
        uint64_t v = 0;
        // Stored as an unsigned 64-bit number whatever its sign in the report; crashThreadState
        // reads it back as uint64_t without another type check.
        if (extractValueField(*state, name, v)) regs[name] = v;
    }
    json esr = json::object();
    uint64_t esrValue = 0;
    if (extractValueField(*state, "esr", esrValue)) esr["value"] = esrValue;
    if (const json* e = member(*state, "esr")) {
        if (const json* d = member(*e, "description"); d && d->is_string()) esr["description"] = *d;
    }
    // Added only when something was found, so an empty regs object really means that no register
    // data exists.
    if (!esr.empty()) regs["esr"] = std::move(esr);
    return regs;
}

// Makes an entry for any input, even a broken one, because "imageIndex" in a frame is a position
// in this array and a skipped image would shift those after it. A missing base or size becomes
// null, which the address search in crashThreadState passes over.
json imageEntry(const json& image, std::size_t index) {
    const json* name = member(image, "name");
    const json* path = member(image, "path");
    const json* base = member(image, "base");
    const json* size = member(image, "size");
    json out = json::object();
    out["index"] = static_cast<int64_t>(index);
    out["name"] = name && name->is_string() ? *name : json("");
    out["path"] = path && path->is_string() ? *path : json("");
    out["base"] = base ? *base : json(nullptr);
    out["size"] = size ? *size : json(nullptr);
    return out;
}

// "faultingThread" as the 32-bit index, when it is an integer.
bool faultingThread(const json& summary, int& ft) {
    const json* v = member(summary, "faultingThread");
    if (!v || !v->is_number_integer()) return false;
    ft = v->get<int>();
    return true;
}

// The faulting thread's element of an array-valued summary key, when the
// index lies inside it.
const json* faultingElement(const json& summary, const char* key) {
    const json* list = member(summary, key);
    int ft = 0;
    // Null covers a missing or non-array list, a missing index and an index out of range, so
    // callers need a single test. The pointer aims into summary.
    if (!list || !list->is_array() || !faultingThread(summary, ft)) return nullptr;
    if (ft < 0 || static_cast<std::size_t>(ft) >= list->size()) return nullptr;
    return &(*list)[static_cast<std::size_t>(ft)];
}

// Cuts a text at the limit so that it ends in "...".
std::string limitText(std::string text, std::size_t limit) {
    if (text.size() > limit) {
        // With a limit of 512, a text of 513 bytes is cut to 509 and gets three dots, 512 again.
        // The limit must be at least 3, or the subtraction wraps.
        text.resize(limit - 3);
        text += "...";
    }
    return text;
}

}  // namespace

// Only the first two blocks are read; further ones are ignored. A body that is not an object
// leaves a summary with the header values alone.
json summarizeCrashReport(const std::vector<json>& blocks) {
    if (blocks.size() < 2) throw std::runtime_error("Crash report 구조가 잘못되었습니다");
    const json& header = blocks[0];
    const json& body = blocks[1];
    json summary = json::object();

    if (header.is_object())
        for (const char* key : kHeaderKeys)
            if (const json* v = member(header, key)) summary[key] = *v;

    if (!body.is_object()) return summary;
    for (const char* key : kBodyKeys)
        if (const json* v = member(body, key)) summary[key] = *v;

    const json* threads = member(body, "threads");
    if (threads) summary["threadCount"] = static_cast<uint64_t>(threads->size());

    if (const json* state = member(body, "threadState"); state && state->is_object()) {
        if (const json* esr = member(*state, "esr")) {
            // Anything but an object here is a broken report: the type error
            // ends this report's summary.
            const auto& esrObject = esr->get_ref<const json::object_t&>();
            const auto d = esrObject.find("description");
            // The key exists whenever "esr" does, with an empty text when there is no description.
            // A description of another type throws here.
            summary["esr_description"] = d == esrObject.end() ? std::string() : d->second.get<std::string>();
        }
    }

    if (threads && threads->is_array()) {
        json frames = json::array();
        json states = json::array();
        // Both lists grow in the same pass, one element per thread, so index i means the same
        // thread in each and matches "faultingThread".
        for (const auto& thread : *threads) {
            frames.push_back(threadFrames(thread));
            states.push_back(threadRegisters(thread));
        }
        summary["stackFramesByThread"] = std::move(frames);
        summary["threadStateByThread"] = std::move(states);
    }

    // An empty list leaves the key out, so readers see no images in the same way as when the
    // report has none.
    if (const json* images = member(body, "usedImages"); images && images->is_array() && !images->empty()) {
        json entries = json::array();
        for (std::size_t i = 0; i < images->size(); ++i) entries.push_back(imageEntry((*images)[i], i));
        summary["usedImages"] = std::move(entries);
    }
    return summary;
}

bool extractValueField(const json& object, const char* key, uint64_t& out) {
    const json* field = member(object, key);
    if (!field) return false;
    const json* value = member(*field, "value");
    if (!value || !value->is_number_integer()) return false;
    // JSON integers are held as signed or unsigned. A negative one is read as signed first and
    // then wraps: -1 becomes 0xFFFFFFFFFFFFFFFF.
    out = value->is_number_unsigned() ? value->get<uint64_t>() : static_cast<uint64_t>(value->get<int64_t>());
    return true;
}

// The keywords match anywhere in the symbol, so a function of our own called my_thread_start is
// skipped too. The array size must equal the number of entries: a larger size would add empty
// strings, which are found in any symbol and would reject them all.
bool isValidSymbol(const std::string& symbol) {
    // Runtime, library and sanitizer frames say nothing about our own fault.
    static const std::array<std::string, 14> skipKeywords = {
        "::__shared",      "__atomic",       "spdlog::",    "__asan::",       "__sanitizer::",
        "boost::asio::",   "__pthread",      "_sigtramp",   "dyld4::",        "_pthread_start",
        "thread_start",    "__thread_proxy", "deduplicated_symbol", "boost_asio_detail_posix_thread_function"};
    if (symbol.empty()) return false;
    for (const auto& keyword : skipKeywords)
        if (symbol.find(keyword) != std::string::npos) return false;
    return true;
}

// Appends to out without clearing it and keeps the frame order, topmost first. With filter off,
// symbols on the skip list are kept as well; empty ones are still dropped.
void collectSuspects(const json& frames, std::vector<std::string>& out, bool filter) {
    if (!frames.is_array()) return;
    for (const auto& frame : frames) {
        const json* index = member(frame, "imageIndex");
        if (!index || !index->is_number_integer() || index->get<int64_t>() != 0) continue;
        const json* symbol = member(frame, "symbol");
        if (!symbol || !symbol->is_string()) continue;
        const auto& text = symbol->get_ref<const std::string&>();
        if (text.empty() || (filter && !isValidSymbol(text))) continue;
        const json* line = member(frame, "sourceLine");
        if (line && line->is_number_integer())
            out.push_back(fmt::format("{}({})", text, line->dump()));
        else
            out.push_back(text);
    }
}

bool appendLabel(std::ostringstream& stream, std::size_t& used, bool& truncated, std::string_view label,
                 std::size_t limit) {
    if (truncated) return false;
    if (used + label.size() <= limit) {
        stream << label;
        used += label.size();
        return true;
    }
    // Needs room for one character and the dots. With limit 512, used 500 and a label of 20 bytes,
    // 9 bytes and "..." are written, ending exactly at 512. used is not advanced, since truncated
    // stops further output anyway.
    if (used + 4 <= limit) stream << label.substr(0, limit - 3 - used) << "...";
    truncated = true;
    return false;
}

void appendThreadLine(int threadIndex, const std::vector<std::string>& suspects, std::ostringstream& stream,
                      std::size_t& used, bool& truncated, std::size_t limit, bool followsLabel) {
    if (suspects.empty() || truncated) return;
    // Lengths are counted in bytes, and the arrow with its two spaces takes five: "[0] a → b" is
    // 11 bytes, not 9.
    const std::string line = fmt::format("[{}] {}", threadIndex, fmt::join(suspects, " → "));
    if (used != 0 && !followsLabel) {
        // No room even for the separator: setting truncated also ends the caller's loop over the
        // threads.
        if (used >= limit) {
            truncated = true;
            return;
        }
        stream << ' ';
        ++used;
    }
    if (used + line.size() <= limit) {
        stream << line;
        used += line.size();
        return;
    }
    if (used + 4 <= limit) stream << std::string_view(line).substr(0, limit - 3 - used) << "...";
    truncated = true;
}

// Tries up to four searches and returns at the first that finds something: the faulting thread
// filtered, the same unfiltered, then all threads filtered and unfiltered. The label names the
// search that succeeded, with "-NF" for no filter.
std::string findSuspectSymbol(const json& summary) {
    const json* threads = member(summary, "stackFramesByThread");
    if (!threads || !threads->is_array()) {
        LOG_WARN("유효한 stackFramesByThread 정보가 없어 의심 함수를 찾을 수 없습니다.");
        return "error:no_stack_frames_by_thread";
    }
    std::ostringstream stream;
    std::size_t used = 0;
    bool truncated = false;
    constexpr std::size_t limit = kSummaryTextLimit;

    // The faulting thread first, with and then without the filter.
    int ft = -1;
    const json* faulting = faultingElement(summary, "stackFramesByThread");
    if (faulting && faulting->is_array() && faultingThread(summary, ft)) {
        // The unfiltered round matters when the skip list removed everything: if thread 0 is at
        // fault and its one usable symbol is "_sigtramp", the result is "[FTH-NF][0] _sigtramp".
        for (const bool filter : {true, false}) {
            std::vector<std::string> suspects;
            collectSuspects(*faulting, suspects, filter);
            if (suspects.empty()) continue;
            if (!appendLabel(stream, used, truncated, filter ? "[FTH]" : "[FTH-NF]", limit)) return stream.str();
            appendThreadLine(ft, suspects, stream, used, truncated, limit, true);
            return stream.str();
        }
    }

    // Then every thread, again filtered before unfiltered.
    for (const bool filter : {true, false}) {
        bool any = false;
        for (std::size_t i = 0; i < threads->size() && !truncated; ++i) {
            const json& frames = (*threads)[i];
            if (!frames.is_array()) continue;
            std::vector<std::string> suspects;
            collectSuspects(frames, suspects, filter);
            if (suspects.empty()) continue;
            // The label is written at the first thread with suspects, not before the loop, so a
            // round without a find leaves the stream empty for the next. Finds in threads 1 and 4
            // give "[OTH][1] a [4] b".
            const bool first = !any;
            if (first && !appendLabel(stream, used, truncated, filter ? "[OTH]" : "[OTH-NF]", limit))
                return stream.str();
            any = true;
            appendThreadLine(static_cast<int>(i), suspects, stream, used, truncated, limit, first);
        }
        if (any) return stream.str();
    }

    // Reached when no thread has a frame of image 0 with a non-empty symbol.
    LOG_WARN("오류가 난 함수를 찾을 수 없습니다");
    return "error:no_valid_suspect_symbol";
}

std::string crashThreadState(const json& summary) {
    const json* states = member(summary, "threadStateByThread");
    int ft = 0;
    if (!states || !states->is_array() || !faultingThread(summary, ft)) return "error:no_thread_state";
    // Tests the range itself instead of using faultingElement, so that an index outside the list
    // can be logged apart from missing data.
    if (ft < 0 || static_cast<std::size_t>(ft) >= states->size()) {
        LOG_WARN("faultingThread index {}가 threadState 배열 범위를 벗어났습니다", ft);
        return "error:no_thread_state";
    }
    const json& regs = (*states)[static_cast<std::size_t>(ft)];
    if (!regs.is_object() || regs.empty()) return "error:no_thread_state";

    const json* images = member(summary, "usedImages");
    std::string text = fmt::format("[tid:{}] ", ft);
    // This list fixes the order of the output; a register that was not stored is left out.
    for (const char* name : {"pc", "lr", "sp", "fp", "far"}) {
        const json* reg = member(regs, name);
        if (!reg) continue;
        const uint64_t v = reg->get<uint64_t>();
        const json* hit = nullptr;
        if (images && images->is_array()) {
            for (const auto& image : *images) {
                const json* base = member(image, "base");
                const json* size = member(image, "size");
                // Base and size come unchanged from the report or are null, so both are checked
                // before being read as unsigned.
                if (!base || !size || !base->is_number_unsigned() || !size->is_number_unsigned()) continue;
                const uint64_t b = base->get<uint64_t>();
                // v - b < size: base <= v < base + size without overflowing.
                if (v >= b && v - b < size->get<uint64_t>()) {
                    hit = &image;
                    break;
                }
            }
        }
        if (hit) {
            const json* imageName = member(*hit, "name");
            const std::string shown = imageName && imageName->is_string() ? imageName->get<std::string>() : "unknown";
            text += fmt::format("{}=0x{:X} [{} (base=0x{:X})] ", name, v, shown, hit->at("base").get<uint64_t>());
        } else {
            text += fmt::format("{}=0x{:X} ", name, v);
        }
    }
    // Comes last, so a long description is what the length limit cuts first, after the registers.
    // Both values are read without a type check because threadRegisters stores them only as a
    // number and a string.
    if (const json* esr = member(regs, "esr"); esr && esr->is_object()) {
        if (const json* value = member(*esr, "value")) text += fmt::format("esr=0x{:X} ", value->get<uint64_t>());
        if (const json* desc = member(*esr, "description"))
            text += fmt::format("desc={}", desc->get<std::string>());
    }
    return limitText(std::move(text), kSummaryTextLimit);
}

std::string findErrorCode(const json& summary) {
    const json* exception = member(summary, "exception");
    const json* codes = exception ? member(*exception, "codes") : nullptr;
    if (!codes || !codes->is_string()) return "unknown";
    const auto& all = codes->get_ref<const std::string&>();
    // Codes come as a comma-separated text; without a comma, find gives npos and the whole text is
    // taken.
    const std::string first = all.substr(0, all.find(','));
    try {
        // Reads hex with or without "0x" and writes it without leading zeros: "0x0000000000000001,
        // 0x0000000000000000" becomes "0x1". Text that does not start as hex, or a number over 64
        // bits, throws and is returned as it stands.
        return fmt::format("0x{:X}", std::stoull(first, nullptr, 16));
    } catch (const std::exception& e) {
        LOG_WARN("findErrorCode parse 실패: {}", e.what());
        return first;
    }
}

std::string osVersionOf(const std::string& osVersion) {
    // The leftmost match of macOS\s+([\d.]+), scanned by hand: a regex
    // engine recurses once per character and a report's text is unbounded.
    const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const auto isVersionChar = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    // A failed attempt moves on to the next "macOS" in the text: "macOS14 macOS 13.5" gives
    // "13.5", as the first one has no space after it. "macOS Sonoma 14.2" has no digit right after
    // the space and comes back whole.
    for (std::size_t at = osVersion.find("macOS"); at != std::string::npos; at = osVersion.find("macOS", at + 1)) {
        std::size_t p = at + 5;
        const std::size_t spaces = p;
        while (p < osVersion.size() && isSpace(osVersion[p])) ++p;
        if (p == spaces) continue;
        const std::size_t start = p;
        while (p < osVersion.size() && isVersionChar(osVersion[p])) ++p;
        if (p > start) return osVersion.substr(start, p - start);
    }
    return osVersion;
}

std::string apdataText(const json& summary) {
    std::string time = "unknown";
    if (const json* ts = member(summary, "timestamp"); ts && ts->is_string()) {
        // "2024-05-10 14:23:45.00 +0900" -> "2024/05/10 14:23:45"
        std::istringstream words(ts->get<std::string>());
        std::string date;
        std::string clock;
        words >> date >> clock;
        std::replace(date.begin(), date.end(), '-', '/');
        // Drops the fraction of a second. Without a dot, find gives npos and the clock stays
        // whole; the zone is never read from the stream.
        clock = clock.substr(0, clock.find('.'));
        time = clock.empty() ? date : date + " " + clock;
    }

    std::string app = "unknown";
    if (const json* name = member(summary, "app_name"); name && name->is_string()) app = name->get<std::string>();

    // The faulting thread's top frame names the image and the offset.
    std::string image = "unknown";
    std::string offset = "unknown";
    const json* images = member(summary, "usedImages");
    const json* frames = faultingElement(summary, "stackFramesByThread");
    // Image and offset both depend on this test, so a summary without images leaves the offset
    // "unknown" even when the frame has one.
    if (images && images->is_array() && frames && frames->is_array() && !frames->empty()) {
        const json& top = frames->front();
        if (const json* index = member(top, "imageIndex"); index && index->is_number_integer()) {
            const int i = index->get<int>();
            // The index comes from the report, so it is checked against the list before use;
            // outside it the image stays "unknown" while the offset can still be filled in.
            if (i >= 0 && static_cast<std::size_t>(i) < images->size()) {
                const json* name = member((*images)[static_cast<std::size_t>(i)], "name");
                if (name && name->is_string()) image = name->get<std::string>();
            }
        }
        // trimFrame lets any number through, but hex output needs an unsigned one; a negative or
        // fractional offset stays "unknown".
        if (const json* off = member(top, "imageOffset"); off && off->is_number_unsigned())
            offset = fmt::format("0x{:X}", off->get<uint64_t>());
    }

    // A complete result looks like "2024/05/10 14:23:45: agent: libfoo.dylib: 0x1A2C: 0x1". Unlike
    // the suspect and thread state texts, it is not cut to kSummaryTextLimit.
    return fmt::format("{}: {}: {}: {}: {}", time, app, image, offset, findErrorCode(summary));
}

}  // namespace crash::mac
