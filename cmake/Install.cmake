# `cmake --install`: the command line and its bash completion.
include(GNUInstallDirs)
install(TARGETS talvox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/scripts/talvox-completion.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME talvox)
