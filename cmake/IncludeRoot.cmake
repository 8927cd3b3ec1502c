# Each library under src/ has an include root of its own: <build>/include/<folder> holds one
# symbolic link, <folder>, to the library's source folder. Headers are still included as
# "<folder>/Header.h", but src/ is on no include path, so a target sees only its own root and
# the roots of the libraries it links; a lower layer that includes an upper one fails to compile.
function(q58_include_root target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
