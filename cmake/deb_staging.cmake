# Run by CPack in its staging directory before it builds the Debian package,
# to give the files the form Debian packages carry them in:
# - the manual page and the changelog compressed with gzip -9, without the
#   name and time stamp, so that the same files give the same package;
# - the program, already stripped by CPack, without the compiler's notes
#   (.comment and .note sections), as Debian's own packaging strips it;
# - lintian's overrides for this package, which a plain install does not need.
set(staging "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()

foreach(file IN ITEMS share/man/man1/qelgen.1 share/doc/qelgen/changelog)
  if(NOT EXISTS "${staging}/${file}")
    message(FATAL_ERROR "no ${file} in the staging directory ${staging}")
  endif()
  run(gzip -n -9 -f "${staging}/${file}")
endforeach()

run("${CPACK_QELGEN_STRIP}" --remove-section=.comment --remove-section=.note "${staging}/bin/qelgen")

# (file(INSTALL) would add CPack's DESTDIR to a path that holds it already.)
file(MAKE_DIRECTORY "${staging}/share/lintian/overrides")
file(COPY_FILE "${CPACK_QELGEN_LINTIAN_OVERRIDES}" "${staging}/share/lintian/overrides/qelgen")
file(CHMOD "${staging}/share/lintian/overrides/qelgen" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
