# GoogleTest for a cross build (the 64-bit Windows build), compiled from the
# sources the distribution ships (Debian's googletest package puts them in
# /usr/src/googletest) with the cross compiler, into the same GTest::gtest,
# GTest::gmock and GTest::gtest_main targets find_package(GTest) gives. No
# download: the sources must be on the machine.
set(TESSEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, for cross builds")
if(NOT EXISTS ${TESSEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are not in ${TESSEL_GTEST_SOURCE_DIR} "
                      "(install Debian's googletest package, or set TESSEL_GTEST_SOURCE_DIR)")
endif()
# mingw-w64's posix flavour has the threads GoogleTest's thread-safe
# assertions need; nothing of it is installed, and its warnings are its own.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.25)
  add_subdirectory(${TESSEL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  add_subdirectory(${TESSEL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
foreach(name gtest gmock gtest_main)
  if(NOT TARGET GTest::${name})
    add_library(GTest::${name} ALIAS ${name})
  endif()
endforeach()
