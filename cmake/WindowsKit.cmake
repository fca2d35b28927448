# The Windows kit from the two architectures' parts (run with cmake -P by
# the 64-bit build's package-kit target):
#   OUT/KIT_NAME.zip: KIT_NAME/x86/ and KIT_NAME/x64/ (DLL, debug file,
#     import library, quillon.exe), the header, both export definitions,
#     README-Windows.md, LICENSE and the examples with the declarations for
#     other languages;
#   OUT/QuillonWin32.VERSION.nupkg: the nuspec, each DLL under
#     runtimes/win-<arch>/native/ (a .NET process gets the one that matches
#     it) and the C# declarations as a source file the project compiles.
# Both are made afresh from STAGE/KIT_NAME and STAGE/nuget.
foreach(v SOURCE VERSION X86_PART X64_PART STAGE KIT_NAME OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "WindowsKit.cmake: ${v} is not set")
  endif()
endforeach()
set(part_files QuillonWin32.dll QuillonWin32.dll.debug QuillonWin32.lib quillon.exe)
foreach(part X86_PART X64_PART)
  foreach(f ${part_files})
    if(NOT EXISTS ${${part}}/${f})
      message(FATAL_ERROR "${${part}}/${f} is missing: build the win32 and win64 presets")
    endif()
  endforeach()
endforeach()

set(kit ${STAGE}/${KIT_NAME})
set(zip ${OUT}/${KIT_NAME}.zip)
file(REMOVE_RECURSE ${kit} ${zip})
foreach(arch x86 x64)
  string(TOUPPER ${arch}_PART part)
  foreach(f ${part_files})
    file(COPY ${${part}}/${f} DESTINATION ${kit}/${arch})
  endforeach()
endforeach()
foreach(f include/QuillonWin32.h api/QuillonWin32.def api/QuillonWin32-x64.def README-Windows.md LICENSE)
  file(COPY ${SOURCE}/${f} DESTINATION ${kit})
endforeach()
file(GLOB examples ${SOURCE}/examples/*.c)
file(GLOB bindings ${SOURCE}/examples/bindings/*)
file(COPY ${examples} DESTINATION ${kit}/examples)
file(COPY ${bindings} DESTINATION ${kit}/examples/bindings)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${KIT_NAME}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packing ${zip} failed")
endif()

# The NuGet package is a zip (Open Packaging Conventions) whose entries are
# files only.
set(nuget ${STAGE}/nuget)
set(nupkg ${OUT}/QuillonWin32.${VERSION}.nupkg)
file(REMOVE_RECURSE ${nuget} ${nupkg})
configure_file(${SOURCE}/cmake/QuillonWin32.nuspec.in ${nuget}/QuillonWin32.nuspec @ONLY)
file(WRITE ${nuget}/[Content_Types].xml
  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
  "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />\n"
  "  <Default Extension=\"nuspec\" ContentType=\"application/octet\" />\n"
  "  <Default Extension=\"dll\" ContentType=\"application/octet\" />\n"
  "  <Default Extension=\"cs\" ContentType=\"application/octet\" />\n"
  "</Types>\n")
file(WRITE ${nuget}/_rels/.rels
  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
  "  <Relationship Type=\"http://schemas.microsoft.com/packaging/2010/07/manifest\" Target=\"/QuillonWin32.nuspec\" Id=\"R1\" />\n"
  "</Relationships>\n")
file(COPY ${X86_PART}/QuillonWin32.dll DESTINATION ${nuget}/runtimes/win-x86/native)
file(COPY ${X64_PART}/QuillonWin32.dll DESTINATION ${nuget}/runtimes/win-x64/native)
file(COPY ${SOURCE}/examples/bindings/QuillonWin32.cs DESTINATION ${nuget}/contentFiles/cs/any)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${nupkg} --format=zip
                        [Content_Types].xml _rels/.rels QuillonWin32.nuspec
                        runtimes/win-x86/native/QuillonWin32.dll runtimes/win-x64/native/QuillonWin32.dll
                        contentFiles/cs/any/QuillonWin32.cs
                WORKING_DIRECTORY ${nuget} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packing ${nupkg} failed")
endif()
