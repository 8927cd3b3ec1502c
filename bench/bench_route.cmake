# The key-frame index, the route and its events of a three-minute raw recording, beside
# reading the file plainly.
add_executable(bench_route ${CMAKE_CURRENT_SOURCE_DIR}/bench_route.cpp)
target_link_libraries(bench_route PRIVATE q58_route q58_events q58_fixtures)
