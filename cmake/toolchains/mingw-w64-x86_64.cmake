# Cross build for 64-bit Windows with mingw-w64's posix thread flavour
# (std::thread, std::mutex and std::condition_variable on winpthreads), as
# the windows group of scripts/install-deps.sh installs it:
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
#
# libstdc++, libgcc and winpthread are linked statically, so a program or
# DLL built with it needs only Windows' own DLLs. OpenSSL comes from
# scripts/build-windows-openssl.sh: when OPENSSL_ROOT_DIR is not given, the
# copy it caches under the build folder is used.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TESSEL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSEL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The cross compiler's own headers and libraries, then the cached OpenSSL;
# programs (perl, widl) still come from the host.
if(NOT OPENSSL_ROOT_DIR AND EXISTS ${CMAKE_BINARY_DIR}/openssl/install/lib64/libssl.a)
  set(OPENSSL_ROOT_DIR ${CMAKE_BINARY_DIR}/openssl/install)
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_FIND_ROOT_PATH /usr/${TESSEL_MINGW_TRIPLE} ${OPENSSL_ROOT_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtimes: -static makes the linker take libstdc++, libgcc and
# winpthread from their static archives, for programs and DLLs alike
# (Windows' own DLLs have import libraries only, so they stay DLLs).
set(TESSEL_MINGW_STATIC_RUNTIME "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TESSEL_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${TESSEL_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${TESSEL_MINGW_STATIC_RUNTIME}")
