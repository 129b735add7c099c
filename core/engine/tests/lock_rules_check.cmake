# Shows that the lock annotations reach the compiler: Clang's lock analysis must accept
# lock_rules_probe.cpp as written and refuse each planted fault with the finding expected.
# Without clang++ it prints "lock-rules: skipped" (the test's skip), except under CI (env CI
# set), where that is a failure.
#
# cmake -DPROBE=<file> -DINCLUDES=<dir,...> -P lock_rules_check.cmake

find_program(CLANGXX NAMES clang++)
if(NOT CLANGXX)
  if(NOT "$ENV{CI}" STREQUAL "")
    message(FATAL_ERROR "lock-rules: clang++ is missing (CI is set: it must run here)")
  endif()
  message("lock-rules: skipped, no clang++")
  return()
endif()

set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety)
string(REPLACE "," ";" INCLUDES "${INCLUDES}")
list(REMOVE_DUPLICATES INCLUDES)
list(REMOVE_ITEM INCLUDES /usr/include) # the compiler's own; named again it upsets libstdc++
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()

# <fault> <what the finding must say; empty: it compiles>
function(expect fault finding)
  execute_process(
    COMMAND ${CLANGXX} ${flags} -DKP_PLANTED_FAULT=${fault} ${PROBE}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(finding STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "lock-rules: the probe with its locks held did not compile:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "lock-rules: planted fault ${fault} compiled: the annotations are off")
  elseif(NOT out MATCHES "${finding}" OR NOT out MATCHES "-Werror,-Wthread-safety")
    message(FATAL_ERROR "lock-rules: planted fault ${fault} failed, but not with "
                        "\"${finding}\" from the lock analysis:\n${out}")
  endif()
  message("lock-rules: planted fault ${fault}: as expected")
endfunction()

expect(0 "")
expect(1 "reading variable 'name' requires holding mutex 'peer.mutex'")
expect(2 "calling function 'clear_all' requires holding mutex")
