# Sanitizer flags apply to everything built in the tree so that the library and
# its tests are instrumented alike.
if(QUOREL_SANITIZE)
  add_compile_options(-fsanitize=${QUOREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUOREL_SANITIZE})
endif()

# libFuzzer steers by the coverage of the code under test, so the libraries
# need the coverage instrumentation too, not only the fuzz targets.
if(QUOREL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # How deep a fuzzing run gets depends on the inputs it tries per second, and unoptimised
  # code under the sanitizers runs several times slower than at -O1, where their reports
  # are still exact.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-O1)
  endif()
endif()
