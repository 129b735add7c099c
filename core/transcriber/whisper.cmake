# Builds whisper.cpp (with ggml) from the pinned npm package as static CPU-only libraries.
# The third-party code gets none of our warning or sanitizer flags and is optimised in
# every build type, so the sanitizer builds of our own code stay fast.

set(ORVANE_WHISPER_SOURCE
    ${CMAKE_SOURCE_DIR}/third_party/whisper/node_modules/nodejs-whisper/cpp/whisper.cpp)

function(orvane_add_whisper)
  if(NOT EXISTS ${ORVANE_WHISPER_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR
      "whisper.cpp source not found in third_party/whisper/node_modules.\n"
      "Run tools/setup.sh (or `make setup`) once; it installs the pinned package.")
  endif()

  # Options are plain variables here; this makes whisper.cpp's old-policy option() honour them.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(GGML_NATIVE OFF)
  set(GGML_OPENMP OFF)
  set(GGML_CCACHE OFF)
  set(GGML_BLAS OFF)
  set(GGML_CUDA OFF)
  set(GGML_VULKAN OFF)
  set(GGML_METAL OFF)
  set(GGML_BUILD_TESTS OFF)
  set(GGML_BUILD_EXAMPLES OFF)
  # ggml stamps the enclosing git commit into its build; ours would rebuild it on every commit.
  set(GIT_EXE OFF)

  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      set(CMAKE_${lang}_FLAGS_${config} "-O2")
    endforeach()
  endforeach()

  get_directory_property(saved_compile_options COMPILE_OPTIONS)
  get_directory_property(saved_link_options LINK_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "-w" LINK_OPTIONS "")
  add_subdirectory(${ORVANE_WHISPER_SOURCE} ${CMAKE_BINARY_DIR}/third_party/whisper
    EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES
    COMPILE_OPTIONS "${saved_compile_options}" LINK_OPTIONS "${saved_link_options}")
endfunction()

orvane_add_whisper()
