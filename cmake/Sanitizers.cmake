# Sanitizer and fuzzing builds (presets asan, tsan, fuzz).
#
# KEL_SANITIZE: "" (none), "address" (AddressSanitizer and UndefinedBehaviorSanitizer,
# every finding fatal) or "thread" (ThreadSanitizer). KEL_FUZZ adds libFuzzer's
# coverage instrumentation to all code and builds the fuzz targets under fuzz/
# (clang only). Host code only: the flags are given to the C and C++ compilers,
# never to nvcc, so device code and the nvcc-compiled native units run
# uninstrumented (they only run on a real GPU, which no sanitizer can see into).

set(KEL_SANITIZE "" CACHE STRING "Sanitizers for host code: empty, address (with undefined) or thread")
set_property(CACHE KEL_SANITIZE PROPERTY STRINGS "" address thread)
option(KEL_FUZZ "Build the libFuzzer targets (clang)" OFF)

set(kel_sanitizer_flags "")
if(KEL_SANITIZE STREQUAL "address")
  list(APPEND kel_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(KEL_SANITIZE STREQUAL "thread")
  list(APPEND kel_sanitizer_flags -fsanitize=thread)
elseif(NOT KEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KEL_SANITIZE must be empty, address or thread (got '${KEL_SANITIZE}')")
endif()

if(KEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KEL_FUZZ needs clang (libFuzzer): configure with the fuzz preset")
  endif()
  list(APPEND kel_sanitizer_flags -fsanitize=fuzzer-no-link)
endif()

foreach(flag IN LISTS kel_sanitizer_flags)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${flag}>)
  add_link_options($<$<LINK_LANGUAGE:C,CXX>:${flag}>)
endforeach()

# Sanitized tests run several times slower; kel_add_test scales its timeouts.
if(KEL_SANITIZE STREQUAL "thread")
  set(KEL_TEST_TIMEOUT_FACTOR 4)
elseif(KEL_SANITIZE STREQUAL "address")
  set(KEL_TEST_TIMEOUT_FACTOR 3)
else()
  set(KEL_TEST_TIMEOUT_FACTOR 1)
endif()
