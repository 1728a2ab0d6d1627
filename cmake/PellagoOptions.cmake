# Compiler flags shared by every Pellago target.
add_library(pellago_options INTERFACE)
target_compile_options(pellago_options INTERFACE -Wall -Wextra)
target_compile_definitions(pellago_options INTERFACE _FILE_OFFSET_BITS=64)

if(PELLAGO_SANITIZE)
  target_compile_options(pellago_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pellago_options INTERFACE -fsanitize=address,undefined)
endif()
if(PELLAGO_TSAN)
  target_compile_options(pellago_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(pellago_options INTERFACE -fsanitize=thread)
endif()
if(PELLAGO_FUZZ)
  target_compile_options(pellago_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(pellago_options INTERFACE -fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
target_link_libraries(pellago_options INTERFACE Threads::Threads)
