# The Windows build, entered from the top-level CMakeLists.txt when the mingw-w64 toolchain
# (cmake/mingw-w64.cmake) is in use. The product's sources compile against the real Windows
# headers with the platform library left out; the unit tests, benchmarks, fuzz targets and the
# receiver stay native. Builds wmt_qvaudit.dll, qvhost.exe, qvlog.exe, the OpenSSL smoke test and the
# installer's custom actions (packaging/windows).

# platform/win32 holds the few headers that the real SDK lacks and our stand-in provides.
include_directories(BEFORE ${PROJECT_SOURCE_DIR}/platform/win32)
# windows.h brings the COM and OLE Automation names (as our stand-in does) but not the old
# winsock.h, which would clash with winsock2.h included after it.
add_compile_definitions(WIN32_LEAN_AND_MEAN INC_OLE2 NOMINMAX)

# Static OpenSSL cross-built by scripts/windows-build.sh.
set(QV_OPENSSL_ROOT "" CACHE PATH "Static mingw-w64 build of OpenSSL (include/, lib/)")
if(NOT EXISTS "${QV_OPENSSL_ROOT}/lib/libcrypto.a" OR NOT EXISTS "${QV_OPENSSL_ROOT}/lib/libssl.a")
  message(FATAL_ERROR "QV_OPENSSL_ROOT must name a static mingw-w64 OpenSSL; scripts/windows-build.sh makes one")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${QV_OPENSSL_ROOT}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QV_OPENSSL_ROOT}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${QV_OPENSSL_ROOT}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QV_OPENSSL_ROOT}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

find_package(Threads REQUIRED)

# The libraries' CMakeLists.txt link qvplatform for the stand-in; here the same name stands for
# the real system libraries that it replaces, plus what the runtime lacks (platform/win32).
add_library(qvplatform STATIC ${PROJECT_SOURCE_DIR}/platform/win32/crt_time32.c)
target_link_libraries(qvplatform PUBLIC ole32 oleaut32 uuid advapi32 ws2_32 Threads::Threads)

# Unit tests run natively only. Their targets are still declared, outside the default build,
# so that a folder's further settings on them (include folders, dependencies) stay valid.
function(qv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
endfunction()

foreach(dir support comm records core plugin tools/qvhost tools/qvlog tests/windows packaging/windows)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir})
  endif()
endforeach()

# The module's version resource, from the VERSION file like the packages' versions.
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${CMAKE_BINARY_DIR}/wmt_qvaudit_version.rc @ONLY)
target_sources(wmt_qvaudit.dll PRIVATE ${CMAKE_BINARY_DIR}/wmt_qvaudit_version.rc)
