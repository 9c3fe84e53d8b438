# Runs the generator again into a scratch directory and compares every document with the one the
# build embedded: the same inputs must give the same bytes (no clock, no hash order, no address).
foreach(_v GEN OUT EMBEDDED WORDNET EXCEPTIONS LANGUAGES BROWN DATA)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "same_bytes.cmake: ${_v} not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(
  COMMAND ${GEN} --wordnet ${WORDNET} --exceptions ${EXCEPTIONS} --languages ${LANGUAGES} --brown ${BROWN}
          --data ${DATA} --out ${OUT}
  RESULT_VARIABLE _rc OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "lattice-gen failed: ${_rc}")
endif()
foreach(_f CanonicalizationLexicon.json FdcFrame.json SignaturesFile.json FdcSemanticMetadata.json
           FdcSemanticModel.bin WordClassTable.json GraphFile.json ModelArtifact.json)
  file(SHA256 ${OUT}/${_f} _again)
  file(SHA256 ${EMBEDDED}/${_f} _built)
  if(NOT _again STREQUAL _built)
    message(FATAL_ERROR "${_f}: a second run of the generator gave other bytes")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT})
message(STATUS "1 passed, 0 failed")
