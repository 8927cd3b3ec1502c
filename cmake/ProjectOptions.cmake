# Warnings and sanitizers live in one interface target that every target links.
add_library(q58_options INTERFACE)
target_compile_options(q58_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  # GCC 12 reports std::string appends at -O2 as overlapping copies (a known false alarm).
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
if(Q58_SANITIZE)
  # float-cast-overflow is not part of "undefined": a double cast to an integer it does not
  # fit (a time of 1e20 s made a frame number) must fail the tests too.
  target_compile_options(q58_options INTERFACE -fsanitize=address,undefined,float-cast-overflow
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
  target_link_options(q58_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()
