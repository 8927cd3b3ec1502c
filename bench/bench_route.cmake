# The key-frame index and the route of a three-minute raw recording, beside reading the
# file plainly.
add_executable(bench_route ${CMAKE_CURRENT_SOURCE_DIR}/bench_route.cpp)
target_link_libraries(bench_route PRIVATE q58_route q58_fixtures)
