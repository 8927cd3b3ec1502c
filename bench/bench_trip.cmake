# A trip of .sd files: its route (beside cat of the same files) and its export (beside cp).
add_executable(bench_trip ${CMAKE_CURRENT_SOURCE_DIR}/bench_trip.cpp)
target_link_libraries(bench_trip PRIVATE q58_trip q58_exporter q58_fixtures)
