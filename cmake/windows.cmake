# plxm.dll for 32-bit Windows, cross-built with mingw-w64 (-posix) from the
# same core as the Linux library; included by the top-level CMakeLists.txt
# when the toolchain file cmake/toolchain-i686-w64-mingw32.cmake is in use.
#
#   make windows        the DLL, its import library and the Wine suites
#   make windows-test   ... and runs them under 32-bit Wine
#
# The dependencies come from PLXM_WIN_DEPS, built by scripts/windows/build-deps.sh:
# inih and hidapi (its Windows backend) as static libraries, GoogleTest, and
# stb_image's header from Debian's libstb-dev.
set(PLXM_WIN_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Dependencies built by scripts/windows/build-deps.sh")
if(NOT EXISTS "${PLXM_WIN_DEPS}/lib/libinih.a")
  message(FATAL_ERROR "No dependencies in ${PLXM_WIN_DEPS}: run scripts/windows/build-deps.sh ${PLXM_WIN_DEPS}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${PLXM_WIN_DEPS}")
find_path(PLXM_INIH_INCLUDE ini.h PATHS ${PLXM_WIN_DEPS}/include NO_DEFAULT_PATH REQUIRED)
find_path(PLXM_HIDAPI_INCLUDE hidapi.h PATHS ${PLXM_WIN_DEPS}/include/hidapi NO_DEFAULT_PATH REQUIRED)
find_path(PLXM_STB_INCLUDE stb/stb_image.h PATHS ${PLXM_WIN_DEPS}/include NO_DEFAULT_PATH REQUIRED)
find_library(PLXM_INIH_LIB inih PATHS ${PLXM_WIN_DEPS}/lib NO_DEFAULT_PATH REQUIRED)
find_library(PLXM_HIDAPI_LIB hidapi PATHS ${PLXM_WIN_DEPS}/lib NO_DEFAULT_PATH REQUIRED)

# Windows 7 and later (CancelIoEx, GetModuleHandleExA).
add_library(plxm_config INTERFACE)
target_include_directories(plxm_config INTERFACE include src)
# Headers of the dependencies count as system headers, as they do on Linux.
target_include_directories(plxm_config SYSTEM INTERFACE ${PLXM_INIH_INCLUDE} ${PLXM_STB_INCLUDE})
target_compile_definitions(plxm_config INTERFACE PLXM_BUILDING_LIBRARY _WIN32_WINNT=0x0601 WINVER=0x0601
  WIN32_LEAN_AND_MEAN NOMINMAX PLXM_HID_VENDOR0=${PLXM_HID_VENDOR0} PLXM_HID_PRODUCT0=${PLXM_HID_PRODUCT0})
target_link_libraries(plxm_config INTERFACE ${PLXM_INIH_LIB} setupapi advapi32 user32)

# The OS layer: the Win32 backend behind src/platform/platform.h.
set(PLXM_PLATFORM_SOURCES
  src/platform/com_name.cpp
  src/platform/composed.cpp
  src/platform/win32/app_call.cpp
  src/platform/win32/clock.cpp
  src/platform/win32/files.cpp
  src/platform/win32/keys.cpp
  src/platform/win32/ports.cpp
  src/platform/win32/serial.cpp
  src/platform/win32/thread.cpp
  src/platform/win32/thread_state.cpp)

add_library(plxm_objs OBJECT ${PLXM_CORE_SOURCES} ${PLXM_PLATFORM_SOURCES})
# stb_image keeps its failure text in a thread_local, which mingw emulates
# through the runtime's threads library: a record left on each calling thread
# at every unload. The library's calls into stb_image take turns under one
# lock (src/api/image_file.cpp), so a plain static serves.
set_source_files_properties(src/api/image_file.cpp PROPERTIES COMPILE_DEFINITIONS STBI_NO_THREAD_LOCALS)
target_link_libraries(plxm_objs PRIVATE plxm_config)
target_compile_options(plxm_objs PRIVATE ${PLXM_WARNINGS})

# HID through hidapi's own Windows backend, behind the same seam as on Linux.
add_library(plxm_hidapi OBJECT src/transport/hid_hidapi.cpp)
target_link_libraries(plxm_hidapi PRIVATE plxm_config)
target_include_directories(plxm_hidapi SYSTEM PRIVATE ${PLXM_HIDAPI_INCLUDE})
target_compile_options(plxm_hidapi PRIVATE ${PLXM_WARNINGS})

# The product: plxm.dll with exactly the PLXM_ exports named in src/plxm.def
# (undecorated), and its two import libraries: libplxm.dll.a, which the
# mingw linker writes, for mingw-w64 and GNU ld; and plxm.lib for MSVC's
# link.exe and lld-link. The compiler's runtime is linked in, so the DLL
# imports system DLLs only.
# The version resource of a Windows binary: plxm_version_resource(VAR FILE
# NAME TYPE DESCRIPTION) writes FILE's .rc (cmake/version.rc.in) and puts
# its path into VAR, for the binary's sources.
enable_language(RC)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE PLXM_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9, -]+ " "" PLXM_RC_AUTHORS "${PLXM_RC_COPYRIGHT}")
function(plxm_version_resource var file name type description)
  set(PLXM_RC_FILE ${file})
  set(PLXM_RC_NAME ${name})
  set(PLXM_RC_TYPE ${type})
  set(PLXM_RC_DESCRIPTION ${description})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_BINARY_DIR}/rc/${name}.rc @ONLY)
  set(${var} ${CMAKE_BINARY_DIR}/rc/${name}.rc PARENT_SCOPE)
endfunction()
plxm_version_resource(PLXM_DLL_RC plxm.dll plxm VFT_DLL "plxm barcode scanner library")

add_library(plxm SHARED $<TARGET_OBJECTS:plxm_objs> $<TARGET_OBJECTS:plxm_hidapi> src/plxm.def ${PLXM_DLL_RC})
target_link_libraries(plxm PRIVATE plxm_config ${PLXM_HIDAPI_LIB})
set_target_properties(plxm PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# plxm.lib in the short import format that MSVC's lib.exe writes (one small
# import header per function, no code): an MSVC-style linker takes it at its
# default settings. The long format of GNU ld's import libraries holds
# objects without the SafeSEH mark, which link.exe and lld-link refuse for
# x86 under their default /SAFESEH. llvm-dlltool (Debian's llvm) writes it
# from the same src/plxm.def: each cdecl name X is imported as the C symbol
# _X and bound to the export X.
find_program(PLXM_LLVM_DLLTOOL NAMES llvm-dlltool REQUIRED)
set(PLXM_IMPORT_LIB ${CMAKE_BINARY_DIR}/plxm.lib)
add_custom_command(OUTPUT ${PLXM_IMPORT_LIB}
  COMMAND ${PLXM_LLVM_DLLTOOL} -m i386 -d ${CMAKE_CURRENT_SOURCE_DIR}/src/plxm.def -l ${PLXM_IMPORT_LIB}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/plxm.def
  COMMENT "plxm.lib (short import format)" VERBATIM)
add_custom_target(plxm_import_lib ALL DEPENDS ${PLXM_IMPORT_LIB})
target_link_options(plxm PRIVATE -static -Wl,--no-undefined)

# plxm.dll ships without its debug information (DWARF, about four fifths of
# the linked file), which goes into plxm.dll.debug beside it; the DLL names
# that file and its checksum in a .gnu_debuglink section, where gdb and
# other DWARF debuggers find it.
find_program(PLXM_OBJCOPY NAMES ${PLXM_MINGW_TRIPLE}-objcopy REQUIRED)
add_custom_command(TARGET plxm POST_BUILD
  COMMAND ${PLXM_OBJCOPY} --only-keep-debug $<TARGET_FILE:plxm> $<TARGET_FILE:plxm>.debug
  COMMAND ${PLXM_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:plxm>.debug
    $<TARGET_FILE:plxm>
  WORKING_DIRECTORY $<TARGET_FILE_DIR:plxm>
  COMMENT "plxm.dll without its debug information, which goes into plxm.dll.debug" VERBATIM)
target_include_directories(plxm INTERFACE $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)

# The command-line tool, plxm.exe beside plxm.dll: tools/plxm/plxm.c, a
# POSIX program that uses the public header only, built unchanged over the
# small POSIX layer of tools/plxm/win32 (put in front of it with -include),
# linked with libplxm.dll.a.
plxm_version_resource(PLXM_TOOL_RC plxm.exe plxm-tool VFT_APP "plxm command-line tool")
add_executable(plxm-tool tools/plxm/plxm.c tools/plxm/win32/plxm_compat.c ${PLXM_TOOL_RC})
target_include_directories(plxm-tool BEFORE PRIVATE tools/plxm/win32)
target_compile_definitions(plxm-tool PRIVATE _XOPEN_SOURCE=700)
target_compile_options(plxm-tool PRIVATE $<$<COMPILE_LANGUAGE:C>:-include ${CMAKE_CURRENT_SOURCE_DIR}/tools/plxm/win32/plxm_compat.h
  -Wall -Wextra -Werror -pedantic>)
target_link_libraries(plxm-tool PRIVATE plxm pthread)
set_target_properties(plxm-tool PROPERTIES OUTPUT_NAME plxm RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Internal archive for the white-box suites (without the hidapi calls).
add_library(plxm_core STATIC $<TARGET_OBJECTS:plxm_objs>)
target_link_libraries(plxm_core PUBLIC plxm_config)

if(PLXM_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
