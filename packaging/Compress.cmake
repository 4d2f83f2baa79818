# Puts the version into a man page and compresses it the way Debian wants (gzip -9,
# without name and time stamp, so the same page gives the same bytes): IN, OUT, VERSION.
configure_file(${IN} ${OUT} @ONLY)
execute_process(COMMAND gzip -9nf ${OUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
