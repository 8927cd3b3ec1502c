# The telemetry extractor on a generated one-hour .TS: first record, next, seeks.
find_package(benchmark REQUIRED)
add_executable(bench_extractor ${CMAKE_CURRENT_SOURCE_DIR}/bench_extractor.cpp)
target_link_libraries(bench_extractor PRIVATE q58_telemetry q58_fixtures benchmark::benchmark)
add_dependencies(bench_extractor q58-extractor)
target_compile_definitions(bench_extractor PRIVATE
  Q58_EXTRACTOR="$<TARGET_FILE:q58-extractor>"
  Q58_BENCH_DATA="${CMAKE_BINARY_DIR}/bench-data")
