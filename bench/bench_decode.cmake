# The raw recording decode pipeline beside the ffmpeg command-line tool, and the playback
# thread's CPU at rate 1.
add_executable(bench_decode ${CMAKE_CURRENT_SOURCE_DIR}/bench_decode.cpp)
target_link_libraries(bench_decode PRIVATE q58_player q58_fixtures)
