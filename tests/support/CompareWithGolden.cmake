# cmake -DWRITER=... -DGOLDEN=... -DOUT=... -P CompareWithGolden.cmake
execute_process(COMMAND "${WRITER}" "${OUT}" RESULT_VARIABLE written)
if(NOT written EQUAL 0)
    message(FATAL_ERROR "corvane-make-state-golden failed (${written})")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT}" "${GOLDEN}" RESULT_VARIABLE same)
file(REMOVE "${OUT}")
if(NOT same EQUAL 0)
    message(FATAL_ERROR "the state writer no longer writes ${GOLDEN}: a new format needs a new golden file "
                        "(corvane-make-state-golden), and the old ones must keep restoring")
endif()
