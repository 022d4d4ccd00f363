# Project-wide warning flags; applied to our own targets only. QUOREL_WERROR (on by
# default, so developers and CI see every warning as an error) lets a packager building
# with a newer compiler turn the errors back into warnings.
function(quorel_warnings target)
  # clang's -Wconversion takes -Wsign-conversion in with it, g++'s does not: off for both
  # here, and back on below where the code is clean of it.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion
                                           $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
  # g++ 12 at -O3 (the Release build) takes std::string's operator+ on a literal and a
  # temporary for an overlapping copy inside the library's own code, a known fault of that
  # compiler; its -Wrestrict is off for g++ 12 only, every other warning stays an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
  if(QUOREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# -Wsign-conversion on top (after the -Wno- above, so it wins), for the targets whose code
# is clean of it. The audio code (media, clips, and the tests and benchmarks of them)
# indexes sample buffers with signed frame counts throughout and is left without it.
function(quorel_sign_warnings target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")  # a layer of headers only compiles nothing
    target_compile_options(${target} PRIVATE -Wsign-conversion)
  endif()
endfunction()
