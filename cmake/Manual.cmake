# The manual page talvox.1, printed by the program itself from its parser
# (`talvox __man`, cli/manual.h) each time it is linked, for hosts that can run
# what they build.
if(NOT CMAKE_CROSSCOMPILING AND UNIX)
  set(TALVOX_MANUAL ${CMAKE_BINARY_DIR}/man/talvox.1)
  add_custom_command(TARGET talvox POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND talvox __man > ${TALVOX_MANUAL}
    COMMENT "Writing the manual page")
  install(FILES ${TALVOX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
