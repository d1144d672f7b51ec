# quarnet4.dll: the module as a Windows in-process server. The exports are
# named by a .def file, the type library is compiled from server/idl by
# widl and embedded as TYPELIB resource 1, and the runtimes are static (the
# toolchain's -static), so the DLL needs only Windows' own DLLs.

# widl refers to IDispatch in the system's stdole2.tlb instead of writing
# it into ours; Wine ships the file.
find_file(QUARNET4_STDOLE2_TLB stdole2.tlb
  PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows /usr/lib64/wine/x86_64-windows
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(QUARNET4_WIDL NAMES ${TESSEL_MINGW_TRIPLE}-widl x86_64-w64-mingw32-widl widl REQUIRED)
if(NOT QUARNET4_STDOLE2_TLB)
  message(FATAL_ERROR "stdole2.tlb not found: install wine64 (scripts/install-deps.sh windows)")
endif()
get_filename_component(QUARNET4_STDOLE2_DIR ${QUARNET4_STDOLE2_TLB} DIRECTORY)

set(QUARNET4_IDL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/idl)
set(QUARNET4_TLB ${CMAKE_CURRENT_BINARY_DIR}/quarnet4.tlb)
add_custom_command(OUTPUT ${QUARNET4_TLB}
  COMMAND ${QUARNET4_WIDL} --win64 -t -I ${QUARNET4_IDL_DIR} -L ${QUARNET4_STDOLE2_DIR} -o ${QUARNET4_TLB}
          ${QUARNET4_IDL_DIR}/quarnet4.idl
  DEPENDS ${QUARNET4_IDL_DIR}/quarnet4.idl ${QUARNET4_IDL_DIR}/automation_base.idl
  COMMENT "Compiling the type library quarnet4.tlb"
  VERBATIM)
add_custom_target(quarnet4_tlb DEPENDS ${QUARNET4_TLB})

enable_language(RC)
add_library(quarnet4 SHARED ${CMAKE_CURRENT_SOURCE_DIR}/src/exports.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/quarnet4.def
                            ${QUARNET4_IDL_DIR}/quarnet4.rc)
add_dependencies(quarnet4 quarnet4_tlb)
set_source_files_properties(${QUARNET4_IDL_DIR}/quarnet4.rc PROPERTIES OBJECT_DEPENDS ${QUARNET4_TLB}
  INCLUDE_DIRECTORIES ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(quarnet4 PRIVATE quarnet4_core)
# quarnet4.dll, not libquarnet4.dll; no import library (clients load it
# through COM).
set_target_properties(quarnet4 PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".dll.a")
target_link_options(quarnet4 PRIVATE -Wl,--no-undefined)

# Holds the embedded type library against the type information the module
# serves (run under Wine: quarnet4_tlb_check <path of quarnet4.dll>).
add_executable(quarnet4_tlb_check ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/tlb_check.cc)
target_link_libraries(quarnet4_tlb_check PRIVATE comrt)
target_include_directories(quarnet4_tlb_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
add_dependencies(quarnet4_tlb_check quarnet4)
if(TESSEL_BUILD_TESTS)
  # Under Wine, in the build's own prefix (the one scripts/windows-test.sh
  # makes; Wine makes it on the first run otherwise). The module is named
  # relative to its folder, which every Windows path form reaches.
  set(QUARNET4_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(NOT QUARNET4_TEST_EMULATOR)
    find_program(QUARNET4_WINE wine)
    set(QUARNET4_TEST_EMULATOR ${QUARNET4_WINE})
  endif()
  add_test(NAME quarnet4_tlb_check COMMAND ${QUARNET4_TEST_EMULATOR} $<TARGET_FILE:quarnet4_tlb_check> quarnet4.dll
           WORKING_DIRECTORY $<TARGET_FILE_DIR:quarnet4>)
  set_tests_properties(quarnet4_tlb_check PROPERTIES TIMEOUT 300
                       ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all")
endif()
