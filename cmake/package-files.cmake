# Run by cpack on the staged files of the RPM before it is built
# (CPACK_PRE_BUILD_SCRIPTS): the manual page compressed, as the Red Hat
# family's own packages hold theirs, and the licence moved to the licence
# directory, where %license files go.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share")
execute_process(COMMAND gzip -9nf "${staged}/man/man8/vorex.8" COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${staged}/licenses/vorex")
file(RENAME "${staged}/doc/vorex/LICENSE" "${staged}/licenses/vorex/LICENSE")
