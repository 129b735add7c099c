# Warnings, sanitizers and the test/benchmark helpers every module uses.

add_compile_options(-Wall -Wextra -Wpedantic)

if(ORVANE_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVANE_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Test executables that also run under ThreadSanitizer are collected here;
# the TSan build builds only this target and its dependencies.
add_custom_target(tsan-tests)

# orvane_test(<name> SOURCES ... LIBS ... [TSAN] [SERIAL] [LABELS ...] [TIMEOUT s])
#   One GoogleTest executable whose cases CTest runs one by one.
#   TSAN: the cases also run in the ThreadSanitizer build (label "tsan").
#   SERIAL: no other test runs beside these cases (for work that saturates every core).
function(orvane_test name)
  cmake_parse_arguments(T "TSAN;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ORVANE_SANITIZER STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # Each property needs exactly one value: an empty label list would swallow the next name
  # (RUN_SERIAL became a label and the test ran beside others), and several labels are one value.
  set(properties TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial})
  if(labels)
    string(REPLACE ";" "\\;" joined "${labels}")
    list(APPEND properties LABELS "${joined}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  if(T_TSAN)
    add_dependencies(tsan-tests ${name})
  endif()
endfunction()

# orvane_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program run by `make bench`.
add_custom_target(benchmarks)
function(orvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND OR NOT ORVANE_SANITIZER STREQUAL "none")
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_dependencies(benchmarks ${name})
  set_property(GLOBAL APPEND PROPERTY ORVANE_BENCHMARKS ${name})
endfunction()
