# What `cmake --install` puts under the prefix:
#   include/tessel/*.h                 the library's public headers
#   include/quarnet4/kvserver.h        the automation server's interfaces,
#   include/platform/com/*.h           and the component runtime they use
#   lib/libtessel.a, lib/libtessel_platform.a
#   lib/libcomrt.so, lib/libquarnet4.so
#   lib/cmake/tessel/                  find_package(tessel): tessel::tessel,
#                                      tessel::comrt
#   lib/pkgconfig/tessel.pc            pkg-config --cflags --libs tessel
include(CMakePackageConfigHelpers)

set(TESSEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessel)

file(GLOB TESSEL_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tessel/include/tessel/*.h)
set(TESSEL_PUBLIC_HEADERS ${TESSEL_PUBLIC_HEADERS} CACHE INTERNAL "")
install(FILES ${TESSEL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessel COMPONENT tessel)

install(TARGETS tessel platform EXPORT tesselTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tessel)

if(TARGET comrt)
  install(TARGETS comrt EXPORT tesselTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT com)
  file(GLOB COMRT_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/com/*.h)
  install(FILES ${COMRT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform/com COMPONENT com)
endif()
if(TARGET quarnet4)
  # The module is loaded through the registry, never linked: it is not part
  # of the exported targets. It finds the runtime beside it.
  set_target_properties(quarnet4 PROPERTIES INSTALL_RPATH "\$ORIGIN")
  install(TARGETS quarnet4 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT com)
  install(FILES ${PROJECT_SOURCE_DIR}/server/include/quarnet4/kvserver.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarnet4 COMPONENT com)
endif()

install(EXPORT tesselTargets NAMESPACE tessel:: DESTINATION ${TESSEL_CMAKE_DIR} COMPONENT tessel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tesselConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tesselConfig.cmake INSTALL_DESTINATION ${TESSEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tesselConfig.cmake ${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  DESTINATION ${TESSEL_CMAKE_DIR} COMPONENT tessel)

# pkg-config: the same library with its link line spelled out. The prefix
# is found from the file's own place, so the installed tree can move.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TESSEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TESSEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TESSEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  string(REGEX REPLACE "[^/]+" ".." TESSEL_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(TESSEL_PC_PREFIX "\${pcfiledir}/${TESSEL_PC_UP}")
  set(TESSEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TESSEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessel.pc.in ${PROJECT_BINARY_DIR}/tessel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT tessel)
