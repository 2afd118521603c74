# cmake -DPROGRAM=<file> -DREADELF=<readelf> -DUNWANTED=<library name prefix> -P CheckNotNeeded.cmake
# Fails when PROGRAM's own dynamic section names a library starting with UNWANTED.
execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[${UNWANTED}[^]]*\\]" found "${dynamic}")
if(found)
  message(FATAL_ERROR "${PROGRAM} links ${found}; it is meant to be loaded on first use")
endif()
