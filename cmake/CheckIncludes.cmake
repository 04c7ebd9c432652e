# Fails when a file under SOURCE_ROOT names an include path with a ".."
# segment. The compiler resolves a quoted include beside the including file,
# and through the layers' links, so "../server/X.h" or "p2p/../server/X.h"
# would reach a layer the include roots hide. Run by the build (see
# CMakeLists.txt), so the check holds for every edit, not only at configure.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files ${SOURCE_ROOT}/*.h ${SOURCE_ROOT}/*.hpp ${SOURCE_ROOT}/*.cpp)
set(bad "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
      set(path "${CMAKE_MATCH_1}")
      if(path MATCHES "(^|/)\\.\\.(/|$)")
        file(RELATIVE_PATH shown ${SOURCE_ROOT} ${file})
        string(APPEND bad "  ${shown}: ${line}\n")
      endif()
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "An include climbs out of its folder with \"..\"; name the header from its layer's root "
                      "instead (a lower layer's header is visible as \"<layer>/X.h\"):\n${bad}")
endif()

# The one ways: a pattern that may appear only in its files (paths under
# SOURCE_ROOT), so that a second way of doing the same thing fails the build
# instead of growing beside the first. Comment lines do not count.
set(one_way_bad "")
function(one_way what regex)
  set(found "")
  foreach(file ${files})
    file(RELATIVE_PATH shown ${SOURCE_ROOT} ${file})
    if(shown IN_LIST ARGN)
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "${regex}")
    foreach(line ${lines})
      if(NOT line MATCHES "^[ \t]*//")
        string(STRIP "${line}" line)
        string(APPEND found "  ${what} (only in ${ARGN}): ${shown}: ${line}\n")
      endif()
    endforeach()
  endforeach()
  set(one_way_bad "${one_way_bad}${found}" PARENT_SCOPE)
endfunction()

# Socket options: applyTcpOptions and its helpers. The player's WebSocket
# stream options (Beast's set_option) belong to the two player socket
# factories. The congestion control is the system's: nothing sets it.
one_way("socket options" "setsockopt|set_option\\("
        core/TcpOptions.cpp
        session/WebClientSocketFactory.cpp session/WebClientSSLSocketFactory.cpp)
# libcurl: HttpClient, for the lookups and the collector alike.
one_way("libcurl" "curl_easy_init|curl_global_init" core/HttpClient.cpp)
# Numbers from JSON: jsonfields, which refuses what does not fit. Crash
# reports are the system's files on this machine, not a player's, a server's
# or a peer's.
one_way("JSON numbers" "\\.get<(u?int(8|16|32|64)_t|int|long|unsigned|short|float|double)>\\("
        core/JsonFields.cpp telemetry/CrashReportSummary.cpp)
# Time: every decision of a link reads the link's clock (linkClockMs, or
# StrandTimer::now beside a timer), never the steady or the system clock of
# its own. The steady clock is read for timers, bounded waits at shutdown and
# a seed; the system clock only for stamps that leave the process.
one_way("the steady clock" "steady_clock::now"
        core/StrandTimer.cpp core/DetachedJobs.cpp session/SessionManager.cpp child/ListenSocket.cpp)
one_way("the system clock" "system_clock::now|wallClockMs\\(|std::time\\(nullptr\\)"
        core/Utils.h core/Utils.cpp telemetry/CollectorLog.cpp server/TarvineTvP2AES.cpp)
# Giving the allocator's free pages back walks every heap (hundreds of
# milliseconds on a loaded machine): only MemoryReturn's background job does
# it, never a thread that streams.
one_way("the allocator's give-back" "malloc_trim|returnFreedMemory"
        platform/LargeBlocks.h platform/LargeBlocks.cpp core/MemoryReturn.cpp)

if(one_way_bad)
  message(FATAL_ERROR "A second way where the code has one (use the one named, or add the file to its rule in "
                      "cmake/CheckIncludes.cmake if it is the new one way):\n${one_way_bad}")
endif()
file(TOUCH ${STAMP})
