# Fails when a file below core/ includes a folder above its own in the
# layer order QEN_LAYERS (lowest first, separated by commas), or anything of
# cli/; and when a file of core/ or cli/ names a header of the project in any
# form but "core/<folder>/..." or "cli/...": a relative name ("../x.h",
# "x.h") or one in angle brackets would slip past the order. Called by the
# build with -DQEN_ROOT, -DQEN_LAYERS and -DQEN_STAMP; touches QEN_STAMP when
# every include runs downward.
#
# A folder may be split into rooms, its sub-folders, in an order of their
# own (QEN_ROOMS_<folder>, lowest first, separated by commas): then every file
# of the folder lives in one of its rooms, and a room includes only itself and
# the rooms below it, as the folders do.
string(REPLACE "," ";" QEN_LAYERS "${QEN_LAYERS}")
set(wrong "")

# The form: every quoted include names core/ or cli/ from the root; no
# include in angle brackets names them.
file(GLOB_RECURSE all "${QEN_ROOT}/core/*.h" "${QEN_ROOT}/core/*.cpp" "${QEN_ROOT}/cli/*.h"
     "${QEN_ROOT}/cli/*.cpp")
# Comments inside the directive are dropped first: `#include /* x */ "../y.h"`
# names "../y.h" like any other.
set(comment "/\\*([^*]|\\*+[^*/])*\\*+/")
foreach(file ${all})
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    string(REGEX REPLACE "${comment}" " " line "${line}")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      list(APPEND wrong "${file}: ${line} (an include names its header in quotes or angle brackets)")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      set(named "${CMAKE_MATCH_1}")
      if(NOT named MATCHES "^(core|cli)/[a-z]+(/[A-Za-z0-9_]+)+\\.h$")
        list(APPEND wrong "${file}: \"${named}\" (name a project header from the root: \"core/<folder>/...\" or \"cli/<folder>/...\")")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<((core|cli)/[^>]*)>")
      list(APPEND wrong "${file}: <${CMAKE_MATCH_1}> (a project header is included with quotes)")
    endif()
  endforeach()
endforeach()

# The direction, between the folders and between the rooms of a folder.
foreach(layer ${QEN_LAYERS})
  list(FIND QEN_LAYERS ${layer} own)
  string(REPLACE "," ";" rooms "${QEN_ROOMS_${layer}}")
  set(base "${QEN_ROOT}/core/${layer}")
  file(GLOB_RECURSE files "${base}/*.h" "${base}/*.cpp")
  foreach(file ${files})
    if(rooms)
      file(RELATIVE_PATH relative "${base}" "${file}")
      string(REGEX MATCH "^[^/]+" room "${relative}")
      list(FIND rooms "${room}" ownRoom)
      if(ownRoom EQUAL -1)
        list(APPEND wrong "${file}: (core/${layer} keeps its files in its rooms: ${QEN_ROOMS_${layer}})")
        continue()
      endif()
    endif()
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      string(REGEX REPLACE "${comment}" " " line "${line}")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"(core/[a-z]+|cli)/")
        continue()
      endif()
      string(REGEX MATCH "\"[^\"]+\"" named "${line}")
      if(named MATCHES "^\"cli/")
        list(APPEND wrong "${file}: ${named} (the command line sits above core/)")
        continue()
      endif()
      string(REGEX MATCH "^\"core/([a-z]+)/([^/\"]*)" _ "${named}")
      set(folder "${CMAKE_MATCH_1}")
      set(theirRoom "${CMAKE_MATCH_2}")
      list(FIND QEN_LAYERS "${folder}" other)
      if(other EQUAL -1)
        list(APPEND wrong "${file}: ${named} (core/${folder} is no folder of the layer order)")
      elseif(other GREATER own)
        list(APPEND wrong "${file}: ${named} (${folder} sits above ${layer})")
      elseif(other EQUAL own AND rooms)
        list(FIND rooms "${theirRoom}" theirs)
        if(theirs EQUAL -1)
          list(APPEND wrong "${file}: ${named} (name a header of core/${layer} by its room: ${QEN_ROOMS_${layer}})")
        elseif(theirs GREATER ownRoom)
          list(APPEND wrong "${file}: ${named} (${theirRoom} sits above ${room} in core/${layer})")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "Includes that run against the layer order ${QEN_LAYERS}:\n  ${text}")
endif()
file(TOUCH "${QEN_STAMP}")
