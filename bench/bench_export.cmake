# q58-export on a generated three-minute recording beside cp of the same file.
add_executable(bench_export ${CMAKE_CURRENT_SOURCE_DIR}/bench_export.cpp)
target_link_libraries(bench_export PRIVATE q58_exporter q58_fixtures)
add_dependencies(bench_export q58-export)
target_compile_definitions(bench_export PRIVATE
  Q58_EXPORT_PROGRAM="$<TARGET_FILE:q58-export>"
  Q58_BENCH_DATA="${CMAKE_BINARY_DIR}/bench-data")
