# Reverse play beside forward play: pictures per second, decoder calls per picture.
add_executable(bench_reverse ${CMAKE_CURRENT_SOURCE_DIR}/bench_reverse.cpp)
target_link_libraries(bench_reverse PRIVATE q58_player q58_fixtures)
