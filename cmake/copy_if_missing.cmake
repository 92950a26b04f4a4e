# Copies FROM to TO unless TO exists (a file the user may have edited). -DFROM=a -DTO=b
if(NOT EXISTS ${TO})
  get_filename_component(dir ${TO} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${FROM} ${TO})
endif()
