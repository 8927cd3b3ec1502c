# The evidence video (q58-export --video) beside the ffmpeg tool doing the same
# composition on the same streams, and the SSIM of the front picture it keeps.
add_executable(bench_evidence ${CMAKE_CURRENT_SOURCE_DIR}/bench_evidence.cpp)
target_link_libraries(bench_evidence PRIVATE q58_fixtures)
add_dependencies(bench_evidence q58-export)
target_compile_definitions(bench_evidence PRIVATE
  Q58_EXPORT_PROGRAM="$<TARGET_FILE:q58-export>"
  Q58_BENCH_DATA="${CMAKE_BINARY_DIR}/bench-data")
