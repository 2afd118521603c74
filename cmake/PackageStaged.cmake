# Run by cpack once the install is staged, before the package is written: what makes two
# packages of one commit the same bytes. cpack writes every member's time (ar, tar and gzip
# headers alike) as SOURCE_DATE_EPOCH when that is set, so it is set here to the last
# commit's time unless the caller set it. The staged files' modes are made the same
# whatever the umask of the checkout and the build: 0755 for folders and programs, 0644
# for the rest, for every file the install lays out.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_TARSEL_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(WARNING "Not a git checkout, and SOURCE_DATE_EPOCH is not set: the package's times are the clock's")
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
execute_process(COMMAND chmod -R u+rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
