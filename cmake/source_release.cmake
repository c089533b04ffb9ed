# The source release: the files git tracks in the commit checked out, and
# nothing else, under PREFIX/, as `git archive` makes them, compressed with
# no name or time stored, so that every clone of one commit gives the same
# bytes; and its SHA256 sum beside it, as sha256sum -c reads it.
#   cmake -DGIT=... -DGZIP=... -DSOURCE_DIR=... -DPREFIX=... -DOUTPUT=... -P source_release.cmake
foreach(variable GIT GZIP SOURCE_DIR PREFIX OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "source_release.cmake: ${variable} is not set")
  endif()
endforeach()
if(NOT GIT)
  message(FATAL_ERROR "The source release is made by git from the files under version control, "
          "and git was not found when configuring: install it (apt-get install git) and "
          "configure again.")
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
get_filename_component(top "${top}" REALPATH)
get_filename_component(source "${SOURCE_DIR}" REALPATH)
if(NOT status EQUAL 0 OR NOT top STREQUAL source)
  message(FATAL_ERROR "${SOURCE_DIR} is not the top of a git work tree: the source release is "
          "made from a clone of the repository, not from an unpacked release.")
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
  OUTPUT_VARIABLE changed)
if(changed)
  message(WARNING "Files under version control differ from the commit checked out; "
          "the source release holds the commit's:\n${changed}")
endif()
get_filename_component(name ${OUTPUT} NAME)
execute_process(
  COMMAND ${GIT} -C ${SOURCE_DIR} archive --format=tar --prefix=${PREFIX}/ HEAD
  COMMAND ${GZIP} -9n
  OUTPUT_FILE ${OUTPUT}.partial RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
  file(REMOVE ${OUTPUT}.partial)
  message(FATAL_ERROR "git archive | gzip failed: ${statuses}")
endif()
file(RENAME ${OUTPUT}.partial ${OUTPUT})
file(SHA256 ${OUTPUT} sum)
file(WRITE ${OUTPUT}.sha256 "${sum}  ${name}\n")
message(STATUS "Source release: ${OUTPUT}")
