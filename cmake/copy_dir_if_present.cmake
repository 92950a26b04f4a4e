# Copies the folder FROM to TO when FROM exists; nothing otherwise.
if(IS_DIRECTORY "${FROM}")
  file(COPY "${FROM}/" DESTINATION "${TO}")
endif()
