# Prints how much of the board's memory the image takes, from its link symbols.
#   cmake -DNM=arm-none-eabi-nm -DELF=vane.elf -P size_report.cmake
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)

foreach(name _etext _data _edata __bss_end__ _stack STACK_SIZE mode_stacks_size settings_sector)
    if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${name}\n")
        message(FATAL_ERROR "size report: ${ELF} has no symbol ${name}")
    endif()
    math(EXPR ${name} "0x${CMAKE_MATCH_1}")
endforeach()

# Flash holds the code and constants and, after them, the initial values of the data.
math(EXPR data_size "${_edata} - ${_data}")
math(EXPR flash_used "${_etext} + ${data_size}")
math(EXPR tenths "${flash_used} * 1000 / ${settings_sector}")
math(EXPR whole "${tenths} / 10")
math(EXPR tenth "${tenths} % 10")
math(EXPR stack_bottom "${_stack} - ${STACK_SIZE}")
math(EXPR ram_room "${stack_bottom} - ${_data}")
math(EXPR ram_used "${__bss_end__} - ${_data}")
# crt0 gives the other modes the top of the region; main's System-mode stack is the rest.
math(EXPR system_stack "${STACK_SIZE} - ${mode_stacks_size}")

message("vane.elf size report
  flash  ${flash_used} of ${settings_sector} bytes below the settings sector (${whole}.${tenth}%)
  text   ${_etext} bytes of code and constants, ${data_size} of initial data
  RAM    ${ram_used} of ${ram_room} bytes of data and bss below the stack region
  stack  ${STACK_SIZE} bytes, ${system_stack} of them for main (System mode)")
