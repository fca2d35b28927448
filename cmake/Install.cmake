# What `cmake --install` adds beside the library and the header: a CMake
# package (find_package(QuillonWin32) gives QuillonWin32::QuillonWin32) and a
# pkg-config file; and for the Windows build one zip with the DLL, its import
# library and the header (`cmake --build build/win32 --target package-zip`).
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
  set(QUILLON_PACKAGE QuillonWin32-${PROJECT_VERSION}-win32)
  set(QUILLON_STAGE ${PROJECT_BINARY_DIR}/package/${QUILLON_PACKAGE})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  add_custom_target(package-zip
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILLON_STAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLON_STAGE}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:QuillonWin32> $<TARGET_LINKER_FILE:QuillonWin32>
            ${PROJECT_SOURCE_DIR}/include/QuillonWin32.h ${PROJECT_SOURCE_DIR}/README.md ${QUILLON_STAGE}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${PROJECT_BINARY_DIR}/${QUILLON_PACKAGE}.zip --format=zip ${QUILLON_PACKAGE}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/package
    DEPENDS QuillonWin32
    BYPRODUCTS ${PROJECT_BINARY_DIR}/${QUILLON_PACKAGE}.zip
    COMMENT "Packing ${QUILLON_PACKAGE}.zip"
    VERBATIM)
endif()
