# Links one small program against the board's reset code and link map and
# checks the outcome: success when EXPECT is empty, else a failed link whose
# messages contain EXPECT.
#   cmake -DCXX=... -DFLAGS="..." -DCRT0=... -DSCRIPT=... -DSOURCE=... -DOUT=...
#         [-DEXTRA="..."] [-DEXPECT="..."] -P link_case.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS} ${EXTRA}")
execute_process(
    COMMAND ${CXX} ${flags} -T ${SCRIPT} ${CRT0} ${SOURCE} -lgcc -o ${OUT}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)

if(EXPECT STREQUAL "")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "expected the link to succeed:\n${output}")
    endif()
elseif(status EQUAL 0)
    message(FATAL_ERROR "expected the link to fail with \"${EXPECT}\", but it succeeded")
else()
    string(FIND "${output}" "${EXPECT}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "expected \"${EXPECT}\" among the link messages:\n${output}")
    endif()
endif()
