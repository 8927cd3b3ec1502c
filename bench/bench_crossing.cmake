# Crossing trip members during paced play, and seeks into other members.
add_executable(bench_crossing ${CMAKE_CURRENT_SOURCE_DIR}/bench_crossing.cpp)
target_link_libraries(bench_crossing PRIVATE q58_player q58_fixtures)
