# The engine's libraries and their include roots. A library's headers are
# reached through an include root of its own, build/layers/<target>/,
# which holds links to its folders and files only: a file that includes a
# header of a library it does not link does not compile.
set(QUILLON_LAYERS_DIR ${PROJECT_BINARY_DIR}/layers)

# Makes the include root of target: each path (relative to the source
# folder) is reachable under the same name; "name=path" reaches path as name.
function(quillon_include_root target)
  set(root ${QUILLON_LAYERS_DIR}/${target})
  foreach(entry ${ARGN})
    if(entry MATCHES "^([^=]+)=(.+)$")
      set(name ${CMAKE_MATCH_1})
      set(path ${CMAKE_MATCH_2})
    else()
      set(name ${entry})
      set(path ${entry})
    endif()
    get_filename_component(parent ${root}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${name} SYMBOLIC)
  endforeach()
  set(QUILLON_ROOT_${target} ${root} PARENT_SCOPE)
endfunction()

# No exceptions anywhere in the engine: nothing may unwind through an export,
# and the module then needs no C++ runtime at load time.
set(QUILLON_ENGINE_OPTIONS -Wall -Wextra -Wno-missing-field-initializers -fno-exceptions)
if(WIN32)
  # Debug information that the zip ships beside a stripped DLL; the code is the same.
  list(APPEND QUILLON_ENGINE_OPTIONS -g)
endif()

# quillon_layer(target KIND HEADERS paths... SOURCES files... LINKS targets...)
# The sources are kept in QUILLON_SOURCES_<target> for builds that compile
# them again (the fuzz targets).
function(quillon_layer target kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "HEADERS;SOURCES;LINKS")
  quillon_include_root(${target} ${arg_HEADERS})
  add_library(${target} ${kind} ${arg_SOURCES})
  target_include_directories(${target} PUBLIC ${QUILLON_ROOT_${target}})
  target_link_libraries(${target} PUBLIC ${arg_LINKS})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE ${QUILLON_ENGINE_OPTIONS})
  set(QUILLON_SOURCES_${target} ${arg_SOURCES} PARENT_SCOPE)
  set(QUILLON_ROOT_${target} ${QUILLON_ROOT_${target}} PARENT_SCOPE)
endfunction()

# wire: the protocols' formats without I/O. A leaf: no Channel, no platform.
file(GLOB wire_sources CONFIGURE_DEPENDS protocols/wire/*.cpp)
quillon_layer(quillon_wire STATIC HEADERS protocols/wire SOURCES ${wire_sources})
