# What `cmake --install` adds beside the library and the header: a CMake
# package (find_package(QuillonWin32) gives QuillonWin32::QuillonWin32) and a
# pkg-config file; and for the Windows build one zip for Windows developers
# (`cmake --build build/win32 --target package-zip`, also built by default).
include(CMakePackageConfigHelpers)

target_include_directories(QuillonWin32 INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

set(QUILLON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuillonWin32)
install(EXPORT QuillonWin32Targets NAMESPACE QuillonWin32:: DESTINATION ${QUILLON_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuillonWin32Config.cmake.in
  ${PROJECT_BINARY_DIR}/QuillonWin32Config.cmake INSTALL_DESTINATION ${QUILLON_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillonWin32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillonWin32Config.cmake ${PROJECT_BINARY_DIR}/QuillonWin32ConfigVersion.cmake
  DESTINATION ${QUILLON_CMAKE_DIR})

# The prefix is found from where the .pc file lies, so that
# `cmake --install --prefix DIR` works without reconfiguring.
file(RELATIVE_PATH QUILLON_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUILLON_PC_TO_PREFIX "${QUILLON_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/QuillonWin32.pc.in ${PROJECT_BINARY_DIR}/QuillonWin32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QuillonWin32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(WIN32)
  # The zip for Windows developers: the DLL stripped, its debug information
  # beside it (found through the DLL's .gnu_debuglink), the import library,
  # the export definition, the header, quillon.exe (the command-line tool,
  # stripped), the examples with the declarations for other languages, and
  # README-Windows.md. Built with everything else: the Wine tests check what
  # it holds and run programs against its DLL.
  set(QUILLON_PACKAGE QuillonWin32-${PROJECT_VERSION}-win32)
  set(QUILLON_STAGE ${PROJECT_BINARY_DIR}/package/${QUILLON_PACKAGE})
  set(QUILLON_ZIP ${PROJECT_BINARY_DIR}/${QUILLON_PACKAGE}.zip)
  file(GLOB QUILLON_EXAMPLE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.c)
  file(GLOB QUILLON_BINDINGS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/bindings/*)
  set(QUILLON_PACKAGE_FILES ${PROJECT_SOURCE_DIR}/api/QuillonWin32.def ${PROJECT_SOURCE_DIR}/include/QuillonWin32.h
      ${PROJECT_SOURCE_DIR}/README-Windows.md)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  add_custom_command(OUTPUT ${QUILLON_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILLON_STAGE} ${QUILLON_ZIP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLON_STAGE}/examples/bindings
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:QuillonWin32> ${QUILLON_STAGE}/QuillonWin32.dll.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${QUILLON_STAGE}/QuillonWin32.dll.debug
            $<TARGET_FILE:QuillonWin32> ${QUILLON_STAGE}/QuillonWin32.dll
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:quillon> ${QUILLON_STAGE}/quillon.exe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:QuillonWin32> ${QUILLON_PACKAGE_FILES} ${QUILLON_STAGE}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUILLON_EXAMPLE_SOURCES} ${QUILLON_STAGE}/examples
    COMMAND ${CMAKE_COMMAND} -E copy ${QUILLON_BINDINGS} ${QUILLON_STAGE}/examples/bindings
    COMMAND ${CMAKE_COMMAND} -E tar cf ${QUILLON_ZIP} --format=zip ${QUILLON_PACKAGE}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/package
    DEPENDS QuillonWin32 quillon ${QUILLON_PACKAGE_FILES} ${QUILLON_EXAMPLE_SOURCES} ${QUILLON_BINDINGS}
    COMMENT "Packing ${QUILLON_PACKAGE}.zip"
    VERBATIM)
  add_custom_target(package-zip ALL DEPENDS ${QUILLON_ZIP})
endif()
