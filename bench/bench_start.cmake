# Start latency: first picture after a start, and the card's list read beside dd.
add_executable(bench_start ${CMAKE_CURRENT_SOURCE_DIR}/bench_start.cpp)
target_link_libraries(bench_start PRIVATE q58_player q58_card q58_fixtures)
