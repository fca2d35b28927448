# The engine's layers, one static library each, each linking only the layers
# below it (docs/DESIGN.md, Layers). A layer's headers are reached through an
# include root of its own, build/layers/<target>/, which holds links to the
# layer's folders and files only: a file that includes a header of a layer
# it does not link (one above its own) does not compile.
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
# the engine again (the fuzz targets).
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

# platform: the only code that includes OS headers. The module step (the
# library's unload) sees the channel table and is the library's own, not
# the layer's: QuillonWin32 compiles it.
file(GLOB platform_sources CONFIGURE_DEPENDS platform/*.cpp platform/${QUILLON_PLATFORM}/*.cpp)
list(FILTER platform_sources EXCLUDE REGEX "platform/[a-z0-9]+/module\\.cpp$")
if(WIN32)
  set(platform_links kernel32)
else()
  find_package(Threads REQUIRED)
  set(platform_links Threads::Threads ${CMAKE_DL_LIBS})
endif()
quillon_layer(quillon_platform STATIC
  HEADERS platform native_types.h=platform/${QUILLON_PLATFORM}/native_types.h
  SOURCES ${platform_sources}
  LINKS ${platform_links})

# wire: the protocols' formats without I/O. A leaf: no Channel, no platform.
file(GLOB wire_sources CONFIGURE_DEPENDS protocols/wire/*.cpp)
quillon_layer(quillon_wire STATIC HEADERS protocols/wire SOURCES ${wire_sources})

# The feedback texts a program acts on: constants only, for the engine and
# the tool.
quillon_include_root(quillon_texts quillon=include/quillon)
add_library(quillon_texts INTERFACE)
target_include_directories(quillon_texts INTERFACE ${QUILLON_ROOT_quillon_texts})

# channel: the per-channel record and the table of eight, composed of each
# owner's plain data; among them the protocol engines' run state.
file(GLOB channel_sources CONFIGURE_DEPENDS channel/*.cpp)
quillon_layer(quillon_channel STATIC
  HEADERS channel protocols/xmodem/xmodem_state.h protocols/zmodem/zmodem_state.h protocols/kermit/kermit_state.h
  SOURCES ${channel_sources}
  LINKS quillon_platform quillon_wire)

# transfer: the session, the wait for the peer, the watchdog, the link
# primitives and the received names.
file(GLOB transfer_sources CONFIGURE_DEPENDS transfer/*.cpp)
quillon_layer(quillon_transfer STATIC HEADERS transfer SOURCES ${transfer_sources} LINKS quillon_channel)

# protocols: one engine each, and the table of their routines.
file(GLOB protocol_sources CONFIGURE_DEPENDS
  protocols/*.cpp protocols/xmodem/*.cpp protocols/zmodem/*.cpp protocols/kermit/*.cpp)
quillon_layer(quillon_protocols STATIC
  HEADERS protocols/routines.h protocols/xmodem protocols/zmodem protocols/kermit
  SOURCES ${protocol_sources}
  LINKS quillon_transfer quillon_wire quillon_texts)

# serial and modem: ports and raw data; the telephony session and calls.
file(GLOB serial_sources CONFIGURE_DEPENDS serial/*.cpp)
quillon_layer(quillon_serial STATIC HEADERS serial SOURCES ${serial_sources} LINKS quillon_transfer)
file(GLOB modem_sources CONFIGURE_DEPENDS modem/*.cpp)
quillon_layer(quillon_modem STATIC HEADERS modem SOURCES ${modem_sources} LINKS quillon_serial quillon_texts)

# api: the thirty exports. An object library, so that the exports are part
# of whatever links it directly (the module, and the tests, which call them)
# without the linker dropping them.
quillon_layer(quillon_api OBJECT
  HEADERS api/channel_check.h QuillonWin32.h=include/QuillonWin32.h
  SOURCES api/exports.cpp
  LINKS quillon_modem quillon_serial quillon_protocols quillon_transfer)
