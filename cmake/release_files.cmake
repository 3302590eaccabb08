# What the installed files need to know about this version besides its number.
#
# QUILLMORE_SOURCE_DATE (2026-01-31) and QUILLMORE_SOURCE_DATE_RFC2822: the date of the sources,
# for the AppStream release, the manual page and the Debian changelog. SOURCE_DATE_EPOCH when
# the build sets it (as reproducible builds do), else the time of the commit checked out when
# CMake ran, else the time it ran.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE commit_time
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE git_status)
    if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(source_date_epoch ${commit_time})
    endif()
  endif()
endif()
if(DEFINED source_date_epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
endif()
string(TIMESTAMP QUILLMORE_SOURCE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP QUILLMORE_SOURCE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(DEFINED source_date_epoch)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

# quillmore_configure_gzip(INPUT OUTPUT): INPUT with its @VARIABLES@ filled in, written to
# OUTPUT compressed as Debian wants documentation (gzip -9 without name and time stamp).
function(quillmore_configure_gzip input output)
  get_filename_component(name ${output} NAME_WLE)
  set(plain ${CMAKE_CURRENT_BINARY_DIR}/${name})
  configure_file(${input} ${plain} @ONLY)
  execute_process(COMMAND gzip -9 -n -c ${plain} OUTPUT_FILE ${output} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
