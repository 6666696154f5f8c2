# Writes the systemd unit at install time, with the agent's path under the
# prefix being installed to. Set by the caller: QZ_UNIT_TEMPLATE,
# QZ_UNIT_WORK_DIR, QZ_UNIT_DIR, QZ_BINDIR, QZ_DOCDIR (relative to the
# prefix unless absolute).
foreach(var BINDIR DOCDIR UNIT_DIR)
  if(IS_ABSOLUTE "${QZ_${var}}")
    set(${var} "${QZ_${var}}")
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${QZ_${var}}")
  endif()
endforeach()
# Installs to different prefixes from one build directory may run at once
# (a test and cpack): each writes its own copy.
string(MD5 prefix_hash "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(work "${QZ_UNIT_WORK_DIR}/unit-${prefix_hash}")
configure_file("${QZ_UNIT_TEMPLATE}" "${work}/qz-mongo-query.service" @ONLY)
file(INSTALL DESTINATION "${UNIT_DIR}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${work}/qz-mongo-query.service")
