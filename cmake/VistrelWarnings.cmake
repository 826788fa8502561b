# Warning flags and sanitizer instrumentation shared by every target.
add_compile_options(-Wall -Wextra)
if(VISTREL_WERROR)
  add_compile_options(-Werror)
endif()

if(VISTREL_SANITIZER STREQUAL "address")
  # vptr checks are left out: Qt's own objects cross library boundaries with
  # type information the check cannot always see.
  set(_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
           -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(VISTREL_SANITIZER STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(NOT VISTREL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "VISTREL_SANITIZER must be empty, address or thread")
endif()

# Keep assertions (Q_ASSERT, assert) alive in every build that runs tests.
if(VISTREL_BUILD_TESTS)
  add_compile_definitions(QT_FORCE_ASSERTS)
endif()

# Fuzzing: every library gets coverage instrumentation so that libFuzzer can
# steer into the readers; only the fuzz targets link the fuzzer runtime.
if(VISTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VISTREL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
