# Fails when a file under SOURCE_ROOT names an include path with a ".."
# segment. The compiler resolves a quoted include beside the including file,
# and through the layers' links, so "../server/X.h" or "p2p/../server/X.h"
# would reach a layer the include roots hide. Run by the build (see
# CMakeLists.txt), so the check holds for every edit, not only at configure.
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
file(TOUCH ${STAMP})
