# Installation.
#
#   cmake --install build --prefix DIR     DIR/bin/qelgen, its manual page, the
#                                          README and examples, the Python package
#
# Every version below is the one of project() in the top CMakeLists.txt.

include(GNUInstallDirs)

# Debian's python3 looks here for packages under its own prefix (/usr); the
# multiarch library directory of GNUInstallDirs is not on its path.
set(QELGEN_INSTALL_PYTHONDIR "lib/python3/dist-packages"
    CACHE STRING "Directory, relative to the prefix, of the installed Python package")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS qelgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, with the project's version filled in.
configure_file(${PROJECT_SOURCE_DIR}/docs/qelgen.1.in ${PROJECT_BINARY_DIR}/man/qelgen.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/qelgen.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Python package, with a _version.py of its own in place of the source
# tree's (which reads the version from CMakeLists.txt): it carries the version
# and the way from the package to the installed program.
set(python_package_dir "${QELGEN_INSTALL_PYTHONDIR}/qelgen")
file(RELATIVE_PATH QELGEN_BINARY_FROM_PACKAGE "/prefix/${python_package_dir}"
     "/prefix/${CMAKE_INSTALL_BINDIR}/qelgen")
configure_file(${PROJECT_SOURCE_DIR}/cmake/_version.py.in
               ${PROJECT_BINARY_DIR}/python/qelgen/_version.py @ONLY)
install(DIRECTORY python/qelgen/ DESTINATION ${python_package_dir}
        FILES_MATCHING PATTERN "*.py"
        PATTERN "_version.py" EXCLUDE
        PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/qelgen/_version.py DESTINATION ${python_package_dir})
