# Installation and the Debian package.
#
#   cmake --install build --prefix DIR     DIR/bin/qelgen, its manual page, the
#                                          README and examples, the Python package
#   (cd build && cpack -G DEB)             qelgen_<version>_<arch>.deb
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

install(FILES README.md packaging/copyright packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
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

# The Debian package. Depends: the shared libraries the program needs, as
# dpkg-shlibdeps finds them; the Python package needs numpy to generate and
# check, scipy for the target distributions of its reports, statsmodels for
# the nearest correlation matrix and matplotlib for the plots, each imported
# only where it is used.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qelgen")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "qelgen developers <qelgen@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scenario generation by the QEL moment-matching heuristic")
# The summary above is the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "qelgen builds a small, weighted set of scenarios for several random
variables at once, so that every variable's distribution and the
correlations between them come out within given error bounds, even with
few scenarios. Each variable is described by its first four moments or by
a distribution (normal, log-normal, triangular, beta, an empirical sample,
a discrete distribution); the dependence by a target correlation matrix.
It can also replicate a file of historical observations.

The package also holds the Python module qelgen, which runs the program
from numpy arrays, checks targets before a run and writes reports.")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-scipy, python3-matplotlib, python3-statsmodels, python3-pandas")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The manual page and changelog compressed, the program stripped of notes, as
# in Debian's packages; a plain install keeps them as they are.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_staging.cmake)
set(CPACK_QELGEN_STRIP "${CMAKE_STRIP}")
set(CPACK_QELGEN_LINTIAN_OVERRIDES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides")
include(CPack)
