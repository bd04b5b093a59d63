# The manual page talvox.1, printed by the program itself from its parser
# (`talvox __man`, cli/manual.h), for hosts that can run what they build.
if(NOT CMAKE_CROSSCOMPILING AND UNIX)
  set(TALVOX_MANUAL ${CMAKE_BINARY_DIR}/man/talvox.1)
  add_custom_command(OUTPUT ${TALVOX_MANUAL}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND talvox __man > ${TALVOX_MANUAL}
    DEPENDS talvox
    COMMENT "Writing the manual page")
  add_custom_target(manual ALL DEPENDS ${TALVOX_MANUAL})
  install(FILES ${TALVOX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
