# Installation of the library as Linux libraries ship: libKelvane.so with its
# SONAME links, the public header, a pkg-config file and a CMake package
# (find_package(Kelvane) gives Kelvane::Kelvane). Everything is in the
# component "kelvane", so `cmake --install <build> --component kelvane` puts
# only the library's files in place.
include(CMakePackageConfigHelpers)

set(KELVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)
set(KELVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS Kelvane EXPORT KelvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kelvane)
install(FILES ${PROJECT_SOURCE_DIR}/include/kelvane.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT kelvane)

install(EXPORT KelvaneTargets
  NAMESPACE Kelvane::
  DESTINATION ${KELVANE_CMAKE_DIR}
  COMPONENT kelvane)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KelvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KelvaneConfig.cmake
  INSTALL_DESTINATION ${KELVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KelvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/KelvaneConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KelvaneConfigVersion.cmake
  DESTINATION ${KELVANE_CMAKE_DIR} COMPONENT kelvane)

# The .pc file finds the prefix from its own place (${pcfiledir}), so an
# installed tree works wherever it was installed to (--prefix, DESTDIR).
function(kelvane_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${KELVANE_PKGCONFIG_DIR}")
  set(KELVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KELVANE_PC_UP /prefix/${KELVANE_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" KELVANE_PC_UP "${KELVANE_PC_UP}")
  set(KELVANE_PC_PREFIX "\${pcfiledir}/${KELVANE_PC_UP}")
endif()
kelvane_pc_path(KELVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kelvane_pc_path(KELVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelvane.pc
  DESTINATION ${KELVANE_PKGCONFIG_DIR} COMPONENT kelvane)

# The udev rule that lets local users open the FTDI chips. udev reads /usr/lib/udev/rules.d
# and /etc/udev/rules.d: with the /usr prefix the default lands in the first; with another
# prefix, point this at /etc/udev/rules.d (or copy the file there).
set(KELVANE_UDEV_RULES_DIR lib/udev/rules.d CACHE PATH "Where the udev rule is installed (relative: under the prefix)")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-kelvane-ftdi.rules
  DESTINATION ${KELVANE_UDEV_RULES_DIR} COMPONENT kelvane)
