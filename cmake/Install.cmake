# What `cmake --install` adds beside the library and the header: a CMake
# package (find_package(QuillonWin32) gives QuillonWin32::QuillonWin32) and a
# pkg-config file; and for the Windows builds the kit for Windows developers
# (a zip and a NuGet package with both DLLs, made by the 64-bit build).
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
  # This architecture's part of the Windows kit, in package/x86 or
  # package/x64: the DLL stripped, its debug information beside it (found
  # through the DLL's .gnu_debuglink), the import library and quillon.exe
  # (the command-line tool, stripped). The Wine tests run their programs
  # against these files.
  set(QUILLON_PART ${PROJECT_BINARY_DIR}/package/${QUILLON_WINDOWS_ARCH})
  set(QUILLON_PART_FILES ${QUILLON_PART}/QuillonWin32.dll ${QUILLON_PART}/QuillonWin32.dll.debug
      ${QUILLON_PART}/QuillonWin32.lib ${QUILLON_PART}/quillon.exe)
  add_custom_command(OUTPUT ${QUILLON_PART_FILES}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILLON_PART}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLON_PART}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:QuillonWin32> ${QUILLON_PART}/QuillonWin32.dll.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${QUILLON_PART}/QuillonWin32.dll.debug
            $<TARGET_FILE:QuillonWin32> ${QUILLON_PART}/QuillonWin32.dll
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:quillon> ${QUILLON_PART}/quillon.exe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:QuillonWin32> ${QUILLON_PART}
    DEPENDS QuillonWin32 quillon
    COMMENT "The ${QUILLON_WINDOWS_ARCH} part of the Windows kit"
    VERBATIM)
  add_custom_target(package-part ALL DEPENDS ${QUILLON_PART_FILES})

  # The kit holds both architectures, so the 64-bit build makes it: it brings
  # the 32-bit build's part up to date (a build of package-part there) and
  # then packs the zip and the NuGet package from the two parts and the
  # sources (cmake/WindowsKit.cmake).
  if(QUILLON_WINDOWS_ARCH STREQUAL x64)
    option(QUILLON_KIT "Make the Windows kit (zip and NuGet package) from this build and the 32-bit one" ON)
    set(QUILLON_KIT_X86_BUILD ${PROJECT_SOURCE_DIR}/build/win32 CACHE PATH
        "The 32-bit Windows build whose part the kit holds (the win32 preset's)")
  endif()
  if(QUILLON_KIT)
    if(NOT EXISTS ${QUILLON_KIT_X86_BUILD}/CMakeCache.txt)
      message(FATAL_ERROR "The Windows kit holds the 32-bit DLL too: configure the win32 preset first "
                          "(cmake --preset win32), or set QUILLON_KIT_X86_BUILD to a 32-bit build, or "
                          "-DQUILLON_KIT=OFF for the 64-bit DLL alone.")
    endif()
    set(QUILLON_KIT_NAME QuillonWin32-${PROJECT_VERSION}-windows)
    add_custom_target(package-kit ALL
      COMMAND ${CMAKE_COMMAND} --build ${QUILLON_KIT_X86_BUILD} --target package-part
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
              -DX86_PART=${QUILLON_KIT_X86_BUILD}/package/x86 -DX64_PART=${QUILLON_PART}
              -DSTAGE=${PROJECT_BINARY_DIR}/package -DKIT_NAME=${QUILLON_KIT_NAME} -DOUT=${PROJECT_BINARY_DIR}
              -P ${PROJECT_SOURCE_DIR}/cmake/WindowsKit.cmake
      DEPENDS package-part
      COMMENT "Packing ${QUILLON_KIT_NAME}.zip and QuillonWin32.${PROJECT_VERSION}.nupkg"
      VERBATIM)
  endif()
endif()
